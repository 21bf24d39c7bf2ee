#!/usr/bin/env python3
"""halvorn -c off on firmware whose tables lie above 4 GiB, as on large machines.

One OVMF guest with 6 GiB of memory, 16 MiB of which at 5 GiB the kernel is told to leave alone
(memmap=) and /dev/mem maps (iomem=relaxed). The guest dumps the firmware as it booted, then
copies the XSDT, every table it lists, the DSDT and the FACS there with table_patch and points
the 64-bit pointers at the copies: the XSDT entries, the copied FADT's X_DSDT and
X_FIRMWARE_CTRL, and the root pointer's XSDT address; it also leaves a copy of the root pointer
there for -r. The RSDT, its entries and every 32-bit field keep the originals, so a walk of the
XSDT and one of the RSDT (-x) reach different tables, and the DSDT and FACS have a second
instance below 4 GiB. The host builds the moved tables from the dump before the move and the
list of moves, and derives every run from them: dump, -s, -b, -x, -x -x, -n, -r and -a.

Run alone: python3 tests/lab/test_halvorn_high.py -v   (KIT_LAB_KEEP=DIR keeps the guest)
"""

import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import lab  # noqa: E402
from halvorn_lab import (FADT_POINTERS, HALVORN, SHELL, address_of, binary_name,  # noqa: E402
                         build_table_patch, dump, fadt_candidates, le32, le64, memory_mode_order,
                         parse_hex_dump, require_halvorn, root_entries, summary, tar_files)
from tables import checksum_fix  # noqa: E402

HIGH = 0x140000000  # 5 GiB: the region the kernel leaves alone
FOUR_GIB = 1 << 32

SCRIPT = SHELL + r'''
lab-case before $H -c off
# copy ADDRESS: copies the table there to the next free place above 4 GiB (16 bytes past a
# 64-byte boundary, so that pages are straddled), leaves the copy's address in $moved and
# records the move.
next=$((''' + str(HIGH) + r''' + 0x10))
copy() {
  moved=$next
  size=$(table_patch copy $1 $moved) || exit 1
  next=$(( (moved + size + 0x3F) / 0x40 * 0x40 + 0x10 ))
  printf '0x%X 0x%X\n' $(($1)) $moved >>/tmp/moves
}
rsdp=$(kernel_address RSDP)
xsdt=$(table_patch get $((rsdp + 24)) 8)
copy $xsdt
high_xsdt=$moved
count=$(( ($(table_patch get $((xsdt + 4)) 4) - 36) / 8 ))
i=0
while [ $i -lt $count ]; do
  entry=$(table_patch get $((xsdt + 36 + 8 * i)) 8)
  if [ $((entry)) -ne 0 ]; then
    copy $entry
    lab-case entry-$i table_patch entry $high_xsdt $i $moved
    if [ $(table_patch get $entry 4) = 0x50434146 ]; then  # FACP
      fadt=$moved
      # The 32-bit pointers, or the 64-bit ones where those are 0.
      dsdt=$(table_patch get $((entry + 40)) 4)
      [ $((dsdt)) -ne 0 ] || dsdt=$(table_patch get $((entry + 140)) 8)
      facs=$(table_patch get $((entry + 36)) 4)
      [ $((facs)) -ne 0 ] || facs=$(table_patch get $((entry + 132)) 8)
      copy $dsdt
      lab-case x-dsdt table_patch field $fadt 140 8 $moved
      copy $facs
      lab-case x-firmware-ctrl table_patch field $fadt 132 8 $moved
    fi
  fi
  i=$((i + 1))
done
lab-case xsdt-address table_patch xsdt-address $rsdp $high_xsdt
copy $rsdp
high_rsdp=$moved
lab-send /tmp/moves moves

lab-case after $H -c off
lab-case after-s $H -c off -s
binary_files after-b -c off
lab-case after-x $H -c off -x
lab-case after-xx-s $H -c off -x -x -s
lab-case after-dsdt $H -c off -n dsdt
lab-case after-facs $H -c off -n FACS
lab-case after-r $H -c off -r $high_rsdp
# Every address any of these listings names, dumped through -a in both modes.
for args in '' -x '-n DSDT' '-n FACS' "-r $high_rsdp"; do $H -c off -s $args; done |
  sed -n 's/^ACPI: .... \(0x[0-9A-F]\{16\}\) .*/\1/p' | sort -u >/tmp/addresses
while read -r address; do
  lab-case a-on/$address $H -a $address
  lab-case a-off/$address $H -c off -a $address
done </tmp/addresses
'''


class OvmfTablesAboveFourGiB(lab.CaseAssertions, unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        require_halvorn()
        with tempfile.TemporaryDirectory() as tmp:
            cls.result = lab.run(SCRIPT, firmware=lab.OVMF, memory='6G',
                                 append=['iomem=relaxed', 'memmap=16M$0x140000000'],
                                 binaries=[HALVORN, build_table_patch(tmp)], timeout=400,
                                 name='halvorn-high')

    def setUp(self):
        """The firmware after the move, built here from the dump before it and the moves."""
        out = self.assertCase('before', lab.ANY).stdout.encode('utf-8', 'surrogateescape')
        before = parse_hex_dump(out)
        self.original = {address_of(h): t for h, t in before}
        self.names = {address_of(h): h[:4] for h, _ in before}
        self.rsdp = address_of(before[0][0])
        self.moves = {}
        for line in self.result.files['moves'].decode().splitlines():
            source, target = (int(word, 16) for word in line.split())
            self.moves[source] = target
            self.names[target] = self.names[source]
        self.high_rsdp = self.moves[self.rsdp]
        rsdp = self.original[self.rsdp]
        self.xsdt = le64(rsdp, 24)
        self.fadt = next(a for a in root_entries(self.original[self.xsdt])
                         if self.names[a] == 'FACP')
        fadt = self.original[self.fadt]
        self.dsdt = le32(fadt, 40) or le64(fadt, 140)
        self.facs = le32(fadt, 36) or le64(fadt, 132)

        tables = dict(self.original)
        for source, target in self.moves.items():
            tables[target] = self.original[source]
        xsdt = bytearray(self.original[self.xsdt])
        for i in range((le32(xsdt, 4) - 36) // 8):
            entry = le64(xsdt, 36 + 8 * i)
            if entry:
                xsdt[36 + 8 * i:44 + 8 * i] = self.moves[entry].to_bytes(8, 'little')
        tables[self.moves[self.xsdt]] = checksum_fix(xsdt)
        fadt = bytearray(fadt)
        fadt[140:148] = self.moves[self.dsdt].to_bytes(8, 'little')
        fadt[132:140] = self.moves[self.facs].to_bytes(8, 'little')
        tables[self.moves[self.fadt]] = checksum_fix(fadt)
        rsdp = rsdp[:24] + self.moves[self.xsdt].to_bytes(8, 'little') + rsdp[32:]
        tables[self.rsdp] = tables[self.high_rsdp] = checksum_fix(checksum_fix(rsdp, 8, 20),
                                                                  32, 36)
        self.tables = tables

    def order(self, rsdp=None, use_rsdt=False, skip_xsdt=False):
        """(signature, address) of each table as halvorn -c off lists them after the move: the
        XSDT walk with the moved FADT, the RSDT walk with the original one."""
        rsdp = rsdp or self.rsdp
        fadt = self.original[self.fadt] if use_rsdt else self.tables[self.moves[self.fadt]]
        return memory_mode_order(rsdp, self.tables[rsdp], fadt, self.tables, self.names,
                                 use_rsdt=use_rsdt, skip_xsdt=skip_xsdt)

    def dumps(self, order):
        return b''.join(dump(self.tables[a], a) for _, a in order)

    def summaries(self, order):
        return b''.join(summary(a, self.tables[a]) for _, a in order)

    def test_guest_is_clean(self):
        self.assertGuestClean()

    def test_the_walks_reach_different_tables(self):
        """What the guest built: the XSDT walk reaches only tables above 4 GiB, the RSDT walk
        only the originals below, and each of the FADT's 64-bit pointers a copy of the table
        its 32-bit twin points at."""
        for name in ['x-dsdt', 'x-firmware-ctrl', 'xsdt-address'] + [
                c for c in self.result.cases if c.startswith('entry-')]:
            self.assertCase(name, lab.ANY)
        xsdt_walk = [a for s, a in self.order() if s not in ('RSDP', 'RSDT')]
        rsdt_walk = [a for s, a in self.order(use_rsdt=True, skip_xsdt=True)]
        self.assertTrue(all(a >= FOUR_GIB for a in xsdt_walk), xsdt_walk)
        self.assertTrue(all(a < FOUR_GIB for a in rsdt_walk), rsdt_walk)
        self.assertEqual(self.names[self.moves[self.fadt]], 'FACP')
        high_fadt = self.tables[self.moves[self.fadt]]
        for signature, original in (('DSDT', self.dsdt), ('FACS', self.facs)):
            with self.subTest(signature):
                self.assertEqual([self.moves[original], original],
                                 fadt_candidates(high_fadt, *FADT_POINTERS[signature]))

    def test_dump_summaries_and_binary_files(self):
        order = self.order()
        self.assertCase('after', self.dumps(order))
        self.assertCase('after-s', self.summaries(order))
        self.assertCase('after-b', b'')
        expected, seen = {}, {}
        for signature, address in order:
            instance = seen[signature] = seen.get(signature, -1) + 1
            expected[binary_name(signature, instance)] = self.tables[address]
        self.assertEqual(expected, dict(tar_files(self.result.files['after-b.tar'])))

    def test_root_table_options(self):
        self.assertCase('after-x', self.dumps(self.order(use_rsdt=True)))
        self.assertCase('after-xx-s', self.summaries(self.order(use_rsdt=True, skip_xsdt=True)))

    def test_root_pointer_above_four_gib(self):
        self.assertCase('after-r', self.dumps(self.order(rsdp=self.high_rsdp)))

    def test_both_instances_of_dsdt_and_facs(self):
        for name, original in (('after-dsdt', self.dsdt), ('after-facs', self.facs)):
            with self.subTest(name):
                order = [(None, self.moves[original]), (None, original)]
                self.assertCase(name, self.dumps(order))

    def test_dump_at_each_address_in_both_modes(self):
        addresses = {a for _, a in self.order() + self.order(use_rsdt=True) +
                     self.order(rsdp=self.high_rsdp)}
        addresses.update([self.dsdt, self.facs])
        self.assertEqual({f'a-off/0x{a:016X}' for a in addresses},
                         {c for c in self.result.cases if c.startswith('a-off/')})
        for address in sorted(addresses):
            for mode in ('a-on', 'a-off'):
                with self.subTest(mode=mode, address=f'{address:#x}'):
                    self.assertCase(f'{mode}/0x{address:016X}',
                                    dump(self.tables[address], address))


if __name__ == '__main__':
    unittest.main()
