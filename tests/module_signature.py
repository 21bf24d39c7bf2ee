#!/usr/bin/env python3
"""The signature appended to a kernel module, taken apart and checked against a certificate.

A signed module file is the module, then the signature (PKCS#7, DER), then a 12-byte record
(algorithm, hash, key id type, signer length, key id length, 3 pad bytes, the signature's
length as a big-endian 32-bit number) and the string "~Module signature appended~\\n".
verify() proves with openssl that the signature was made over the module by the key of a given
certificate: the signer is looked up among that certificate alone, the certificate is the only
trusted one, and the module's digest has to match.

    python3 tests/module_signature.py MODULE CERT   # exit 0: verified; 1: not (says why)
    python3 tests/module_signature.py --resign MODULE TARGET HEADERS
                                                    # TARGET: MODULE signed with a new key

MODULE may be compressed (.ko.xz, .ko.gz); CERT is DER (as /var/lib/dkms/mok.pub) or PEM.
make_key() and sign() sign a module the way DKMS does, with a key of its own.
"""

import gzip
import lzma
import re
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

MAGIC = b'~Module signature appended~\n'
_RECORD = struct.Struct('>BBBBB3xI')  # algo, hash, id_type, signer_len, key_id_len, sig_len
PKEY_ID_PKCS7 = 2


class SignatureError(Exception):
    """The module carries no signature, or one that does not verify."""


def module_bytes(path):
    """The module file's bytes, uncompressed."""
    data = Path(path).read_bytes()
    if str(path).endswith('.xz'):
        return lzma.decompress(data)
    if str(path).endswith('.gz'):
        return gzip.decompress(data)
    return data


def split(data):
    """(module without its signature, PKCS#7 signature in DER) of a signed module's bytes."""
    if not data.endswith(MAGIC):
        raise SignatureError('no signature appended')
    end = len(data) - len(MAGIC)
    if end < _RECORD.size:
        raise SignatureError('signature record cut off')
    _, _, id_type, _, _, length = _RECORD.unpack_from(data, end - _RECORD.size)
    end -= _RECORD.size
    if id_type != PKEY_ID_PKCS7:
        raise SignatureError(f'signature of type {id_type}, not PKCS#7')
    if length == 0 or length > end:
        raise SignatureError(f'signature length {length} does not fit the module')
    return data[:end - length], data[end - length:end]


def _pem(cert):
    """CERT (DER or PEM file) as PEM text."""
    for form in ('DER', 'PEM'):
        p = subprocess.run(['openssl', 'x509', '-inform', form, '-in', str(cert)],
                           capture_output=True, stdin=subprocess.DEVNULL)
        if p.returncode == 0:
            return p.stdout
    raise SignatureError(f'{cert} is no certificate')


def verify(module, cert):
    """Raises SignatureError unless MODULE's appended signature was made over the module by the
    key of CERT."""
    content, signature = split(module_bytes(module))
    with tempfile.TemporaryDirectory() as tmp:
        files = {'content': content, 'signature': signature, 'cert.pem': _pem(cert)}
        for name, data in files.items():
            Path(tmp, name).write_bytes(data)
        p = subprocess.run(
            ['openssl', 'cms', '-verify', '-binary', '-inform', 'DER',
             '-in', 'signature', '-content', 'content', '-nointern', '-certfile', 'cert.pem',
             '-CAfile', 'cert.pem', '-purpose', 'any', '-out', '/dev/null'],
            cwd=tmp, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if p.returncode != 0:
        raise SignatureError(f'openssl cms -verify failed: {p.stderr.strip()}')


# The subject DKMS gives the key it makes; modinfo shows it as the module's signer.
DKMS_SIGNER = 'DKMS module signing key'


def _run(args):
    p = subprocess.run([str(a) for a in args], capture_output=True, text=True,
                       stdin=subprocess.DEVNULL)
    if p.returncode != 0:
        raise SignatureError(f'{" ".join(map(str, args))} failed:\n{p.stdout}{p.stderr}')


def make_key(directory):
    """Makes a key pair as DKMS makes its own (self-signed, RSA 2048, subject DKMS_SIGNER, the
    certificate in DER) in DIRECTORY; returns the paths (mok.key, mok.pub)."""
    key, cert = Path(directory, 'mok.key'), Path(directory, 'mok.pub')
    _run(['openssl', 'req', '-new', '-x509', '-nodes', '-days', '36500', '-subj',
          f'/CN={DKMS_SIGNER}', '-newkey', 'rsa:2048', '-keyout', key, '-outform', 'DER',
          '-out', cert])
    return key, cert


def sign(module, target, key, cert, headers):
    """Copies MODULE to TARGET and signs the copy as DKMS does: with the sign-file of the kernel
    header tree HEADERS and the kernel's own hash (CONFIG_MODULE_SIG_HASH). Returns TARGET
    once its signature verifies against CERT."""
    config = (Path(headers) / '.config').read_text()
    digest = re.search(r'^CONFIG_MODULE_SIG_HASH="(\w+)"$', config, re.M).group(1)
    Path(target).parent.mkdir(parents=True, exist_ok=True)
    shutil.copy(module, target)
    _run([Path(headers, 'scripts', 'sign-file'), digest, key, cert, target])
    verify(target, cert)
    return Path(target)


def main(argv):
    resign = len(argv) == 5 and argv[1] == '--resign'
    if len(argv) != 3 and not resign:
        print(f'usage: {argv[0]} MODULE CERT | --resign MODULE TARGET HEADERS', file=sys.stderr)
        return 2
    try:
        if resign:
            # The new key and its certificate lie beside TARGET.
            sign(argv[2], argv[3], *make_key(Path(argv[3]).parent), argv[4])
        else:
            verify(argv[1], argv[2])
    except (SignatureError, OSError, lzma.LZMAError) as e:
        print(f'{argv[-2 if resign else 1]}: {e}', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
