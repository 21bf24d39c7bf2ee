#!/usr/bin/env python3
"""dummy.ko under Secure Boot, end to end: refused, its key enrolled as a MOK, loaded.

Three boots of one machine: OVMF's Secure Boot build with Microsoft's keys enrolled (q35 with
SMM), booting an EFI system partition that holds Debian's signed shim, MOK manager and grub
(taken out of their packages, never installed) and the guest kernel, which grub loads from it;
shim checks grub and grub the kernel. The firmware's variable store lives on from boot to boot.

1. The module, signed as DKMS signs it with a key made here, is refused with "Key was rejected
   by service". The script asks for the key's enrollment as README says (mokutil --import).
2. shim finds the request and starts the MOK manager, which the suite drives over the serial
   console through the screens README names: a key press, "Enroll MOK", "Continue", "Yes", the
   password, "Reboot".
3. The kernel loads the key from MokListRT, mokutil says it is enrolled, and the module loads.

Run alone: python3 tests/lab/test_secure_boot.py -v   (about four minutes; KIT_LAB_KEEP=DIR
keeps the machine's files)
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import kernels  # noqa: E402
import lab  # noqa: E402
from lab import ANY  # noqa: E402
from module_signature import DKMS_SIGNER, make_key, sign  # noqa: E402

OVMF_SECURE_CODE = Path('/usr/share/OVMF/OVMF_CODE_4M.secboot.fd')
OVMF_MS_VARS = Path('/usr/share/OVMF/OVMF_VARS_4M.ms.fd')
MOKUTIL = '/usr/bin/mokutil'
PASSWORD = 'kitlab12'

# The boot chain: the file on the system partition, the package and the file in it.
CHAIN = {
    'EFI/BOOT/BOOTX64.EFI': ('shim-signed', 'usr/lib/shim/shimx64.efi.signed'),
    'EFI/BOOT/mmx64.efi': ('shim-helpers-amd64-signed', 'usr/lib/shim/mmx64.efi.signed'),
    'EFI/BOOT/grubx64.efi': ('grub-efi-amd64-signed',
                             'usr/lib/grub/x86_64-efi-signed/grubx64.efi.signed'),
}
# grub reads its grub.cfg from the directory it was started from.
GRUB_CFG = b'''set timeout=0
search --file --set=root /vmlinuz
linux /vmlinuz console=ttyS0 loglevel=4 panic=-1
initrd /initrd.gz
boot
'''

# What every Linux boot checks; the first boot also asks for the key's enrollment.
SCRIPT = r'''
/usr/sbin/modprobe efivarfs
mount -t efivarfs efivarfs /sys/firmware/efi/efivars
mount -t securityfs securityfs /sys/kernel/security
lab-case sb mokutil --sb-state
lab-case lockdown cat /sys/kernel/security/lockdown
lab-case test-key mokutil --test-key /lab/mok.pub
lab-case signer /usr/sbin/modinfo -F signer dummy
lab-case modprobe /usr/sbin/modprobe dummy
lab-case kind /usr/sbin/ip link add d1 type dummy
lab-case links sh -c "/usr/sbin/ip -o link show | sed 's/^[0-9]*: \([^:@]*\).*/\1/'"
lab-case rmmod /usr/sbin/rmmod dummy
if [ -e /lab/enroll ]; then
  mokutil --generate-hash=''' + PASSWORD + r''' >/tmp/hash
  lab-case import mokutil --import /lab/mok.pub --hash-file /tmp/hash
  lab-case new sh -c "mokutil --list-new | grep -c 'Subject: CN=DKMS module signing key'"
fi
'''

# The MOK manager's screens, each awaited before the keys that answer it are sent.
DOWN, ENTER = b'\x1b[B', b'\r'
MOK_MANAGER = (
    ('Press any key to perform MOK management', b' '),
    ('Enroll MOK', DOWN + ENTER),  # under "Continue boot"
    ('View key 0', DOWN + ENTER),  # "Continue", under it
    (r'Enroll the key\(s\)\?', DOWN + ENTER),  # "Yes", under "No"
    ('Password:', PASSWORD.encode() + ENTER),
    ('Reboot', ENTER),
)

_ESCAPE = re.compile(r'\x1b\[[0-9;?]*[A-Za-z]')


def boot_chain(directory):
    """{path on the system partition: host file} of the signed boot chain, fetched and
    extracted into DIRECTORY once."""
    directory.mkdir(parents=True, exist_ok=True)
    files = {}
    with kernels.FileLock(directory / '.lock'):
        for path, (package, member) in CHAIN.items():
            target = directory / Path(member).name
            if not target.exists():
                deb = next(iter(sorted(directory.glob(f'{package}_*.deb'))), None) or \
                    kernels.download([package], directory)
                with tempfile.TemporaryDirectory(dir=directory) as tmp:
                    tar = subprocess.Popen(['dpkg-deb', '--fsys-tarfile', str(deb)],
                                           stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
                    subprocess.run(['tar', '-x', '-C', tmp, f'./{member}'], stdin=tar.stdout,
                                   check=True, capture_output=True)
                    tar.stdout.close()
                    if tar.wait() != 0:
                        raise lab.LabError(f'cannot read {deb.name}')
                    os.replace(Path(tmp, member), target)
            files[path] = target
    return files


class Machine:
    """One machine with Secure Boot on: its system partition and variable store in WORK."""

    def __init__(self, work, module, cert):
        self.work, self.module, self.cert = work, module, cert
        self.esp = work / 'esp'
        for path, host in boot_chain(kernels.CACHE_DIR / 'secure-boot').items():
            (self.esp / path).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(host, self.esp / path)
        (self.esp / 'EFI/BOOT/grub.cfg').write_bytes(GRUB_CFG)
        shutil.copy(lab.kernel().vmlinuz, self.esp / 'vmlinuz')
        shutil.copy(OVMF_MS_VARS, work / 'vars.fd')

    def boot(self, name, enroll=False, answers=(), timeout=600):
        """Boots the machine with the guest script (asking for the enrollment when ENROLL),
        answers the console's screens with ANSWERS [(awaited text, keys)], and returns
        (Result or None when no Linux ran, console text, answered screens). A kernel that
        oopsed before the script began (lab.early_oops) is booted once more."""
        for attempt in (1, 2):
            result, console, answered = self._boot(name, enroll, answers, timeout)
            if result is not None:
                lab.announce(name, result.seconds)
            oops = lab.early_oops(console)
            if result is not None or answers or oops is None or attempt == 2:
                return result, console, answered
            print(f'lab: {name}: the kernel died before the script began ({oops}); '
                  'booting it once more', file=sys.stderr, flush=True)

    def _boot(self, name, enroll, answers, timeout):
        lab.initramfs(self.esp / 'initrd.gz', SCRIPT, modules=[self.module],
                      kernel_modules=['efivarfs'], tools=['ip', MOKUTIL],
                      files={'/lab/mok.pub': self.cert, **({'/lab/enroll': b''} if enroll else {})})
        sock, results = self.work / f'{name}.sock', self.work / f'{name}.results'
        results.unlink(missing_ok=True)
        args = ['qemu-system-x86_64', '-accel', 'tcg', '-nodefaults', '-no-user-config',
                '-display', 'none', '-no-reboot', '-nic', 'none', '-m', '1G', '-smp', '2',
                '-machine', 'q35,smm=on', '-global', 'driver=cfi.pflash01,property=secure,value=on',
                '-drive', f'if=pflash,format=raw,unit=0,readonly=on,file={OVMF_SECURE_CODE}',
                '-drive', f'if=pflash,format=raw,unit=1,file={self.work / "vars.fd"}',
                '-drive', f'file=fat:rw:{self.esp},format=raw,if=virtio',
                '-chardev', f'socket,id=console,path={sock},server=on,wait=on',
                '-serial', 'chardev:console', '-serial', f'file:{results}']
        start, console, answered = time.monotonic(), '', 0
        qemu = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        try:
            console, answered = self._console(sock, qemu, answers, start + timeout)
            _, err = qemu.communicate(timeout=max(1, start + timeout - time.monotonic()))
        except subprocess.TimeoutExpired:
            raise lab.LabTimeout(f'{name}: the machine did not finish within {timeout} s') \
                from None
        finally:
            if qemu.poll() is None:
                qemu.kill()
                qemu.wait()
            (self.work / f'{name}.console').write_text(console)
        if qemu.returncode != 0:
            raise lab.LabError(f'{name}: qemu exited with {qemu.returncode}: {err.decode()}')
        # The firmware writes to both serial ports: the results are there only if Linux ran.
        if b'@@lab start' not in results.read_bytes():
            return None, console, answered
        return lab.read_results(results, console, time.monotonic() - start), console, answered

    @staticmethod
    def _console(path, qemu, answers, deadline):
        """Reads the console until QEMU ends, sending each answer's keys once its awaited text
        has appeared after the previous one; returns (console text, answers sent)."""
        for _ in range(100):
            if path.exists() or qemu.poll() is not None:
                break
            time.sleep(0.1)
        conn = socket.socket(socket.AF_UNIX)
        conn.connect(str(path))
        raw, ended = bytearray(), threading.Event()

        def read():
            while data := conn.recv(4096):
                raw.extend(data)
            ended.set()

        threading.Thread(target=read, daemon=True).start()
        sent, seen = 0, 0
        while not ended.wait(0.5) and time.monotonic() < deadline:
            if sent == len(answers):
                continue
            text = _ESCAPE.sub('', raw.decode('latin-1'))
            m = re.search(answers[sent][0], text[seen:])
            if m:
                seen += m.end()
                time.sleep(2)  # the screen takes keys only once it is drawn
                conn.sendall(answers[sent][1])
                sent += 1
        conn.close()
        return _ESCAPE.sub('', raw.decode('latin-1')), sent


class SecureBoot(lab.CaseAssertions, unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        for f in (OVMF_SECURE_CODE, OVMF_MS_VARS, Path(MOKUTIL)):
            if not f.is_file():
                raise lab.LabError(f'{f} is missing (packages ovmf, mokutil)')
        tmp = Path(tempfile.mkdtemp(prefix='secure-boot-lab-'))
        cls.addClassCleanup(shutil.rmtree, tmp, ignore_errors=True)
        unsigned = lab.build_module(lab.REPO / 'dummy', tmp) / 'dummy.ko'
        key, cert = make_key(tmp)
        signed = sign(unsigned, tmp / 'signed' / 'dummy.ko', key, cert, lab.kernel().headers())
        machine = Machine(tmp, signed, cert)
        try:
            cls.refused, _, _ = machine.boot('refused', enroll=True)
            cls.manager, cls.manager_console, cls.answered = machine.boot(
                'mok-manager', answers=MOK_MANAGER)
            cls.enrolled, _, _ = machine.boot('enrolled')
        finally:
            if os.environ.get('KIT_LAB_KEEP'):
                shutil.copytree(tmp, Path(os.environ['KIT_LAB_KEEP']) /
                                f'secure-boot-{os.getpid()}', dirs_exist_ok=True)

    def use(self, result):
        """Points the case assertions at the guest of one boot."""
        self.result = result

    def test_the_kernel_boots_under_secure_boot_locked_down(self):
        for result in (self.refused, self.enrolled):
            self.use(result)
            self.assertCase('sb', 'SecureBoot enabled\n')
            self.assertCase('lockdown', 'none [integrity] confidentiality\n')
            self.assertIn('Kernel is locked down from EFI Secure Boot', result.dmesg)
            self.assertCase('signer', DKMS_SIGNER + '\n')

    def test_module_of_an_untrusted_key_is_rejected(self):
        self.use(self.refused)
        self.assertCase('test-key', '/lab/mok.pub is not enrolled\n')
        self.assertCase('modprobe', '', "modprobe: ERROR: could not insert 'dummy': "
                        'Key was rejected by service\n', 1)
        self.assertIn('Loading of module with unavailable key is rejected', self.result.dmesg)
        self.assertCase('kind', ANY, 'Error: Unknown device type.\n', 2)
        self.assertCase('links', 'lo\n')
        self.assertGuestClean()

    def test_mokutil_import_requests_the_enrollment(self):
        self.use(self.refused)
        self.assertCase('import')
        self.assertCase('new', '1\n')

    def test_mok_manager_enrolls_the_key(self):
        self.assertIsNone(self.manager)  # it rebooted before any Linux ran
        self.assertIn('Shim UEFI key management', self.manager_console)
        self.assertEqual(len(MOK_MANAGER), self.answered)

    def test_module_of_the_enrolled_key_loads(self):
        self.use(self.enrolled)
        # mokutil --test-key exits 1 for an enrolled key.
        self.assertCase('test-key', '/lab/mok.pub is already enrolled\n', '', 1)
        self.assertIn(f"Loaded X.509 cert '{DKMS_SIGNER}", self.result.dmesg)
        self.assertCase('modprobe')
        self.assertCase('kind')
        self.assertCase('links', 'lo\ndummy0\nd1\n')
        self.assertCase('rmmod')
        self.assertGuestClean()


if __name__ == '__main__':
    unittest.main()
