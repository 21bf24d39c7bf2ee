"""What the halvorn guests share: the guest's shell functions, the firmware patcher they run and,
built from table bytes, what halvorn must print for them. The suites boot the guests.
"""

import io
import re
import sys
import tarfile
from pathlib import Path

TESTS = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TESTS / 'integration'))
import lab  # noqa: E402
from halvorn_cases import hex_dump, parse_hex_dump  # noqa: E402,F401

HALVORN = lab.build_path('halvorn')
TABLES = '/sys/firmware/acpi/tables'

# Shell functions for the guest script, which starts with them.
SHELL = r'''
H=/usr/local/bin/halvorn
T=''' + TABLES + r'''
# Where the kernel's log says it found a table (its first note of that signature).
kernel_address() { dmesg | sed -n "s/.*ACPI: $1 \(0x[0-9A-F]\{16\}\) .*/\1/p" | head -n 1; }
# The page of memory that holds the root pointer the kernel found, sent back as rsdp-page
# (rsdp() reads the root pointer out of it).
send_rsdp_page() {
  local address=$(kernel_address RSDP)
  dd if=/dev/mem bs=4096 skip=$((address / 4096)) count=1 2>/dev/null | lab-send - rsdp-page
}
# NAME ARGS...: halvorn -b ARGS in a directory of its own, whose files go back as NAME.tar.
binary_files() {
  local name=$1; shift
  mkdir /tmp/$name && cd /tmp/$name && lab-case $name $H -b "$@"
  tar -cf - . | lab-send - $name.tar
  cd /tmp
}
# The table files sent back raw as sysfs.tar, and halvorn's default mode over them (Sysfs).
sysfs() {
  tar -cf - -C $T . | lab-send - sysfs.tar
  lab-case sysfs $H
  lab-case sysfs-s $H -s
  binary_files sysfs-b
  lab-case sysfs-ssdt $H -n ssdt -s
  lab-case sysfs-kit $H -n 'KIT!' -s
}
'''


def require_halvorn():
    if not HALVORN.is_file():
        raise RuntimeError(f'{HALVORN} is missing: run make first')


def build_table_patch(directory):
    """table_patch (table_patch.c beside this file), built static into DIRECTORY for a guest
    that rewrites its firmware's tables; its path."""
    return lab.build_static(Path(__file__).with_name('table_patch.c'), directory)


def acpitable_args(directory, tables):
    """QEMU arguments that inject TABLES (bytes each, in this order), written to DIRECTORY."""
    args = []
    for n, table in enumerate(tables):
        path = Path(directory, f'table{n}.dat')
        path.write_bytes(table)
        args += ['-acpitable', f'file={path}']
    return args


_KERNEL_TABLE = re.compile(r'^\[[ \d.]+\] ACPI: ((\S{4}) 0x([0-9A-F]{16}) .*)$', re.M)


def kernel_tables(dmesg):
    """(signature, address, summary line as bytes) of each table line of the kernel's log, in
    its order."""
    return [(signature, int(address, 16), f'ACPI: {line}\n'.encode())
            for line, signature, address in _KERNEL_TABLE.findall(dmesg)]


def le32(data, offset):
    return int.from_bytes(data[offset:offset + 4], 'little')


def le64(data, offset):
    return int.from_bytes(data[offset:offset + 8], 'little')


def _field(data):
    """A header text field as a summary line shows it: up to a NUL, unprintables as '?'."""
    return ''.join(chr(b) if 0x20 <= b <= 0x7E else '?' for b in data.split(b'\0', 1)[0])


def summary(address, t):
    where = '0x%016X' % address
    if t[:4] == b'FACS':
        line = 'FACS %s %06X' % (where, le32(t, 4))
    elif t[:8] == b'RSD PTR ':
        length = 20 if t[15] == 0 else le32(t, 20)
        line = 'RSDP %s %06X (v%.2d %-6.6s)' % (where, length, t[15], _field(t[9:15]))
    else:
        line = '%-4.4s %s %06X (v%.2d %-6.6s %-8.8s %08X %-4.4s %08X)' % (
            _field(t[0:4]), where, le32(t, 4), t[8], _field(t[10:16]), _field(t[16:24]),
            le32(t, 24), _field(t[28:32]), le32(t, 32))
    return ('ACPI: %s\n' % line).encode('latin-1')


def heading(t, address):
    return t[:4] + b' @ 0x%016X\n' % address


def dump(t, address):
    return heading(t, address) + hex_dump(t) + b'\n'


def dumps(tables):
    """The dump of [(heading, bytes)] as parse_hex_dump gives them back."""
    return b''.join(h.encode() + b'\n' + hex_dump(t) + b'\n' for h, t in tables)


def address_of(heading):
    """The address in a dump's heading line (str)."""
    return int(heading.split('@ 0x')[1], 16)


def binary_name(signature, instance):
    """The -b file of a table: every byte but a-z, 0-9 and '_' after lower-casing becomes '_'."""
    name = 'rsdp' if signature == 'RSDP' else re.sub('[^a-z0-9_]', '_', signature.lower())
    return f'{name}{instance or ""}.dat'


def file_instance(name):
    """A table file name as signature and instance: SSDT2 is instance 2, SSDT instance 0."""
    return name[:4], int(name[4:] or 0)


def root_entries(root):
    """The non-zero entries of an RSDT (4-byte) or XSDT (8-byte) in order, as many as its
    length holds."""
    size = 8 if root[:4] == b'XSDT' else 4
    count = (le32(root, 4) - 36) // size
    entries = (int.from_bytes(root[36 + i * size:36 + (i + 1) * size], 'little')
               for i in range(count))
    return [e for e in entries if e]


def rsdp(result):
    """(address, bytes) of the root pointer the kernel logged first, read raw from the page the
    guest sent back with send_rsdp_page: 20 bytes below revision 2, else as many as its length
    field says."""
    address = next(a for s, a, _ in kernel_tables(result.dmesg) if s == 'RSDP')
    raw = result.files['rsdp-page'][address % 4096:address % 4096 + 36]
    return address, raw[:20] if raw[15] < 2 else raw[:le32(raw, 20)]


# Where the FADT points at the DSDT and the FACS: its 64-bit field and its 32-bit field, each
# (offset, width).
FADT_POINTERS = {'DSDT': ((140, 8), (40, 4)), 'FACS': ((132, 8), (36, 4))}


def fadt_candidates(fadt, wide, narrow):
    """Where the FADT points for DSDT or FACS: the 64-bit pointer first, a different 32-bit
    one second; fields the FADT is too short for do not count."""
    length = le32(fadt, 4)

    def field(offset, width):
        return int.from_bytes(fadt[offset:offset + width], 'little') if \
            length >= offset + width else 0

    first = field(*wide) or field(*narrow)
    second = field(*narrow)
    return [a for a in (first, second if second != first else 0) if a]


def memory_mode_order(rsdp_address, rsdp_bytes, fadt, tables, logged, use_rsdt=False,
                      skip_xsdt=False):
    """(signature, address) of each table in the order halvorn -c off lists them: the root
    pointer, the RSDT and (from revision 1 on, unless SKIP_XSDT, as -x -x) the XSDT it names,
    the DSDT and the FACS the FADT points at first, then the non-zero entries of the root table
    walked: the XSDT when there is one and not USE_RSDT (as -x), else the RSDT.

    RSDP_BYTES are the root pointer's own bytes (rsdp()), FADT the kernel's FACP file, TABLES
    maps an address to the bytes halvorn dumped there (the root table walked is read from it)
    and LOGGED the address of each table the kernel logged to its signature, which names the
    entries."""
    order = [('RSDP', rsdp_address)]
    rsdt = le32(rsdp_bytes, 16)
    xsdt = le64(rsdp_bytes, 24) if rsdp_bytes[15] != 0 and not skip_xsdt else 0
    if rsdt:
        order.append(('RSDT', rsdt))
    if xsdt:
        order.append(('XSDT', xsdt))
    for signature, (wide, narrow) in FADT_POINTERS.items():
        order += [(signature, a) for a in fadt_candidates(fadt, wide, narrow)[:1]]
    root = rsdt if use_rsdt or not xsdt else xsdt
    if root not in tables:
        raise AssertionError(f'halvorn -c off dumped no table at {root:#x}')
    for entry in root_entries(tables[root]):
        if entry not in logged:
            raise AssertionError(f'the kernel logged no table at {entry:#x}')
        order.append((logged[entry], entry))
    return order


def tar_files(data):
    """The regular files at the top of a tar archive as [(name, bytes)] in archive order."""
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        out = []
        for m in tar.getmembers():
            name = m.name[2:] if m.name.startswith('./') else m.name
            if m.isfile() and '/' not in name:
                out.append((name, tar.extractfile(m).read()))
        return out


class Sysfs:
    """halvorn's default mode against the kernel's table files, sent back raw: checks for a
    guest's Result (in result) whose script ran the shell function sysfs."""

    def sysfs_files(self):
        """[(file name, bytes)] in the directory's own order (tar reads it in that order)."""
        return tar_files(self.result.files['sysfs.tar'])

    def sysfs_by_signature(self, signature):
        """The files of one signature, in instance order."""
        files = [(file_instance(n)[1], t) for n, t in self.sysfs_files() if n[:4] == signature]
        return [t for _, t in sorted(files)]

    def test_sysfs_mode_dumps_every_table_file_in_directory_order(self):
        files = self.sysfs_files()
        self.assertLessEqual({'DSDT', 'FACP', 'FACS', 'APIC'}, {n[:4] for n, _ in files})
        self.assertCase('sysfs', b''.join(dump(t, 0) for _, t in files))
        self.assertCase('sysfs-s', b''.join(summary(0, t) for _, t in files))
        # The hex dump parses back to the very bytes of each file.
        self.assertEqual([(heading(t, 0).decode().rstrip('\n'), t) for _, t in files],
                         parse_hex_dump(self.case_bytes('sysfs')[0]))

    def test_sysfs_binary_files_are_the_table_files(self):
        self.assertCase('sysfs-b', b'')
        expected = {binary_name(*file_instance(n)): t for n, t in self.sysfs_files()}
        self.assertEqual(expected, dict(tar_files(self.result.files['sysfs-b.tar'])))

    def test_sysfs_mode_dumps_every_instance_of_a_signature(self):
        for name, signature in (('sysfs-ssdt', 'SSDT'), ('sysfs-kit', 'KIT!')):
            with self.subTest(signature):
                tables = self.sysfs_by_signature(signature)
                self.assertCase(name, b''.join(summary(0, t) for t in tables))
