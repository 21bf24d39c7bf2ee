#!/usr/bin/env python3
"""A locked-down kernel, as Secure Boot leaves it: halvorn and dummy.ko in a guest booted with
lockdown=integrity.

One boot (OVMF, with iomem=relaxed, so that only the lockdown stands between root and the
firmware's tables in /dev/mem). halvorn dumps every table file as it does anywhere else, while
every run of memory mode fails on opening /dev/mem and leaves nothing behind. dummy.ko is
refused twice over: the plain build, and a copy signed the way DKMS signs it, with a key made
here that the kernel does not trust. First with the kernel's lockdown alone (the refusal users
meet when their kernel was locked down from the command line), then with module signatures
enforced, as Debian's kernel enforces them under Secure Boot ("Key was rejected by service");
each time nothing of the module may be left, and kmod's message has to be the one README
explains.

Run alone: python3 tests/lab/test_lockdown.py -v   (KIT_LAB_KEEP=DIR keeps the guest's files)
"""

import shutil
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import lab  # noqa: E402
from halvorn_lab import HALVORN, SHELL, Sysfs, kernel_tables, require_halvorn  # noqa: E402
from module_signature import DKMS_SIGNER, make_key, sign  # noqa: E402
from lab import ANY  # noqa: E402

# Where a user who met the refusal looks: the README and the package's README.Debian.
DOCS = ('README.md', 'debian/dummy-dkms.README.Debian')

# The halvorn part: the table files (sysfs) and memory mode, which has to fail at once in every
# form and write nothing: no dump on standard output, no -b file, nothing into the -o file.
HALVORN_SCRIPT = SHELL + r'''
mount -t securityfs securityfs /sys/kernel/security
lab-case lockdown cat /sys/kernel/security/lockdown
sysfs
acpi20=$(sed -n 's/^ACPI20=//p' /sys/firmware/efi/systab)
dsdt=$(kernel_address DSDT)
mkdir /tmp/b /tmp/o
cd /tmp/b
lab-case mem $H -c off
lab-case mem-s $H -c off -s
lab-case mem-b $H -c off -b
lab-case mem-r $H -c off -r $acpi20
lab-case mem-a $H -c off -a $dsdt
lab-case a $H -a $dsdt
lab-case b-files ls -A
cd /tmp/o
lab-case mem-o $H -c off -o mem.txt
lab-case a-o $H -a $dsdt -o a.txt
lab-case o-files sh -c 'for f in *; do echo "$f $(wc -c <$f)"; done'
cd /tmp
'''

# The module part, first: the kernel rate-limits its lockdown messages, and the module's have
# to be in its log. kmod and iproute2 by path: busybox runs its own applets first.
MODULE_SCRIPT = r'''
IP=/usr/sbin/ip
KO=/lib/modules/$(uname -r)/extra
# refused NAME: the module is not there, nor its link kind, nor any device but lo.
refused() {
  lab-case $1.kind $IP link add d0 type dummy
  lab-case $1.module test -e /sys/module/dummy
  lab-case $1.links sh -c "$IP -o link show | sed 's/^[0-9]*: \([^:@]*\).*/\1/'"
}
lab-case signer /usr/sbin/modinfo -F signer $KO/dummy.ko
lab-case unsigned-signer /usr/sbin/modinfo -F signer /lab/unsigned/dummy.ko
lab-case lockdown.unsigned /usr/sbin/insmod /lab/unsigned/dummy.ko
lab-case lockdown.signed /usr/sbin/insmod $KO/dummy.ko
lab-case lockdown.modprobe /usr/sbin/modprobe dummy
refused lockdown
# From here on the kernel enforces module signatures, as under Secure Boot (for good).
echo 1 >/sys/module/module/parameters/sig_enforce
lab-case enforced cat /sys/module/module/parameters/sig_enforce
lab-case enforced.unsigned /usr/sbin/insmod /lab/unsigned/dummy.ko
lab-case enforced.signed /usr/sbin/insmod $KO/dummy.ko
lab-case enforced.modprobe /usr/sbin/modprobe dummy
refused enforced
'''

_artefacts = {}


def setUpModule():
    """Builds dummy.ko and signs a copy as DKMS does, with a key made here that the kernel has
    never seen."""
    require_halvorn()
    tmp = Path(tempfile.mkdtemp(prefix='lockdown-lab-'))
    unittest.addModuleCleanup(shutil.rmtree, tmp, ignore_errors=True)
    unsigned = lab.build_module(lab.REPO / 'dummy', tmp) / 'dummy.ko'
    key, cert = make_key(tmp)
    signed = sign(unsigned, tmp / 'signed' / 'dummy.ko', key, cert, lab.kernel().headers())
    _artefacts.update(unsigned=unsigned, signed=signed)


class Lockdown(lab.CaseAssertions, Sysfs, unittest.TestCase):
    """One guest booted with lockdown=integrity."""

    @classmethod
    def setUpClass(cls):
        cls.result = lab.run(MODULE_SCRIPT + HALVORN_SCRIPT, firmware=lab.OVMF,
                             binaries=[HALVORN], modules=[_artefacts['signed']],
                             files={'/lab/unsigned/dummy.ko': _artefacts['unsigned']},
                             tools=['ip'], append=['lockdown=integrity', 'iomem=relaxed'],
                             timeout=300, name='lockdown')

    def test_kernel_is_locked_down_and_clean(self):
        self.assertCase('lockdown', 'none [integrity] confidentiality\n')
        self.assertIn('Kernel is locked down from command line', self.result.dmesg)
        self.assertGuestClean()

    def test_memory_mode_cannot_open_dev_mem(self):
        dsdt = '0x%016X' % next(a for s, a, _ in kernel_tables(self.result.dmesg)
                                if s == 'DSDT')
        no_mem = 'Cannot open /dev/mem\n'
        tables = no_mem + 'Could not get ACPI tables, AE_ACCESS\n'
        at = no_mem + f'Could not get table at {dsdt}, AE_ACCESS\n'
        header = no_mem + f'Could not map table header at {dsdt}\n' + \
            f'Could not get table at {dsdt}, AE_ACCESS\n'
        cases = {'mem': tables, 'mem-s': tables, 'mem-b': tables, 'mem-o': tables,
                 'mem-r': tables, 'mem-a': at, 'a': header, 'a-o': header}
        for name, stderr in cases.items():
            with self.subTest(name):
                self.assertCase(name, b'', stderr.encode(), 255)
        self.assertIn('Lockdown: halvorn: /dev/mem,kmem,port is restricted', self.result.dmesg)
        self.assertCase('b-files', '')
        # -o opens its file before any table is read; nothing is written into it.
        self.assertCase('o-files', 'a.txt 0\nmem.txt 0\n')

    def test_modules_carry_the_signature_asked_for(self):
        self.assertCase('signer', DKMS_SIGNER + '\n')
        self.assertCase('unsigned-signer', '')

    def assertDocumented(self, *texts):
        for doc in DOCS:
            for text in texts:
                with self.subTest(doc=doc, text=text):
                    self.assertIn(text, (lab.REPO / doc).read_text())

    def assertRefused(self, stage, error):
        """Every load of stage STAGE failed with kmod's text for ERROR, and nothing of the
        module is left."""
        for name, what in (('unsigned', "module /lab/unsigned/dummy.ko"),
                           ('signed', f"module /lib/modules/{lab.kernel().version}/extra/"
                                      'dummy.ko'),
                           ('modprobe', "'dummy'")):
            tool = 'modprobe' if name == 'modprobe' else 'insmod'
            with self.subTest(stage=stage, load=name):
                self.assertCase(f'{stage}.{name}', '',
                                f'{tool}: ERROR: could not insert {what}: {error}\n', 1)
        self.assertCase(f'{stage}.kind', ANY, 'Error: Unknown device type.\n', 2)
        self.assertStatus(f'{stage}.module', 1)
        self.assertCase(f'{stage}.links', 'lo\n')

    def test_lockdown_refuses_unsigned_and_untrusted_modules(self):
        self.assertRefused('lockdown', 'Operation not permitted')
        self.assertIn('Lockdown: insmod: unsigned module loading is restricted; '
                      'see man kernel_lockdown.7', self.result.dmesg)
        self.assertDocumented("modprobe: ERROR: could not insert 'dummy': Operation not permitted",
                              'unsigned module loading is restricted; see man kernel_lockdown.7')

    def test_enforced_signatures_reject_unsigned_and_untrusted_modules(self):
        self.assertCase('enforced', 'Y\n')
        self.assertRefused('enforced', 'Key was rejected by service')
        for reason in ('unsigned module', 'module with unavailable key'):
            self.assertIn(f'Loading of {reason} is rejected', self.result.dmesg)
        self.assertDocumented("modprobe: ERROR: could not insert 'dummy': Key was rejected by "
                              'service', 'Loading of module with unavailable key is rejected')


if __name__ == '__main__':
    unittest.main()
