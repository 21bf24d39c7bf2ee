"""The Debian kernels the project is tested on, and where their headers are.

Each is named by its series:

  6.1   the kernel linux-headers-amd64 points at (Debian 12's own); tools/install-deps installs
        its headers
  6.12  the newest 6.12.N+deb12-amd64 kernel the package archive offers (Debian 12's security
        archive; the series Debian 13 runs). Its headers package depends on the kernel image
        package, which is never installed here: the headers come out of the downloaded
        packages (linux-headers-RELEASE, its common headers, its kbuild tools) into
        CACHE_DIR/RELEASE/headers instead, the first time they are asked for.

A full release (6.12.118+deb12-amd64) names that one kernel. The guest lab, make module-test
and make package-test use this module; from the shell,

    python3 tests/kernels.py 6.1 6.12     # a line each: NAME RELEASE HEADER-TREE

fetches what is missing and prints where the header trees are (a tree is what Kbuild's -C and
DKMS's --kernelsourcedir take);

    python3 tests/kernels.py --names      # the series of KERNELS, a line each, oldest first

prints only the names, touching nothing (tests/CMakeLists.txt registers the lab suites once for
each).
"""

import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

CACHE_DIR = Path('/var/cache/kit-lab')
KERNELS = ('6.1', '6.12')  # every kernel the tests run on, oldest first
DEFAULT = '6.1'

# Series the archive carries as packages of their own (linux-headers-6.12.N+deb12-amd64);
# 6.1 is the one linux-headers-amd64 names.
_ARCHIVE_SERIES = {'6.12': r'6\.12\.[0-9]+\+deb12-amd64'}


class KernelError(Exception):
    """A kernel or its headers could not be found or fetched."""


def _cmd(args, **kwargs):
    p = subprocess.run(args, capture_output=True, stdin=subprocess.DEVNULL, **kwargs)
    if p.returncode != 0:
        raise KernelError(f'{" ".join(map(str, args))} failed ({p.returncode}):\n'
                          f'{p.stderr.decode(errors="replace")}')
    return p.stdout.decode()


def _refresh_package_lists():
    subprocess.run(['apt-get', 'update', '-qq'], stdin=subprocess.DEVNULL, capture_output=True)


class FileLock:
    """An exclusive flock on PATH for the time of a with block (between processes)."""

    def __init__(self, path):
        self.path = path

    def __enter__(self):
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o644)
        fcntl.flock(self.fd, fcntl.LOCK_EX)

    def __exit__(self, *exc):
        os.close(self.fd)


def headers_version():
    """The kernel release linux-headers-amd64 depends on, e.g. '6.1.0-58-amd64'."""
    p = subprocess.run(['dpkg-query', '-W', '-f=${Depends}', 'linux-headers-amd64'],
                       capture_output=True, stdin=subprocess.DEVNULL)
    m = re.search(r'linux-headers-(\S+)', p.stdout.decode())
    if p.returncode != 0 or not m:
        raise KernelError('linux-headers-amd64 is not installed (tools/install-deps installs it)')
    return m.group(1).rstrip(',')


def _version_key(release):
    return [int(n) for n in re.findall(r'\d+', release)]


def _newest_in_archive(pattern):
    """The newest release whose linux-headers-RELEASE package the archive has."""
    for refreshed in (False, True):
        if refreshed:  # a fresh machine may have no package lists yet
            _refresh_package_lists()
        out = _cmd(['apt-cache', 'search', '--names-only', f'^linux-headers-{pattern}$'])
        releases = [line.split()[0][len('linux-headers-'):] for line in out.splitlines()]
        if releases:
            return max(releases, key=_version_key)
    raise KernelError(f'the package archive has no linux-headers-{pattern}')


def release(name):
    """The kernel release NAME stands for: a series of KERNELS or a release itself."""
    if name == '6.1':
        return headers_version()
    if name in _ARCHIVE_SERIES:
        return _newest_in_archive(_ARCHIVE_SERIES[name])
    if re.fullmatch(r'\d+\.\d+[^\s/]*-amd64', name):
        return name
    raise KernelError(f'unknown kernel {name!r}: give one of {", ".join(KERNELS)} or a '
                      'release such as 6.12.118+deb12-amd64')


def download(candidates, directory):
    """Fetches the first of CANDIDATES (package names, NAME=VERSION for one version) that the
    archive has with apt-get download into DIRECTORY and returns the .deb file. The package
    lists are refreshed once when none is found."""
    errors = []
    for refreshed in (False, True):
        if refreshed:
            _refresh_package_lists()
        for what in candidates:
            with tempfile.TemporaryDirectory(dir=directory) as tmp:
                p = subprocess.run(['apt-get', 'download', '-q', what], cwd=tmp,
                                   capture_output=True, stdin=subprocess.DEVNULL)
                got = list(Path(tmp).glob('*.deb'))
                if p.returncode == 0 and len(got) == 1:
                    target = Path(directory, got[0].name)
                    os.replace(got[0], target)
                    return target
                errors.append(f'{what}: {p.stderr.decode(errors="replace").strip()}')
    raise KernelError('cannot download ' + ' or '.join(candidates) + ':\n' + '\n'.join(errors))


def installed_headers(release):
    """The installed header tree of RELEASE, or None."""
    for tree in (Path(f'/lib/modules/{release}/build'), Path(f'/usr/src/linux-headers-{release}')):
        if (tree / 'Makefile').is_file():
            return tree
    return None


def headers(release):
    """The header tree of RELEASE: the installed one, else the one extracted from the downloaded
    packages (fetched on first use)."""
    return installed_headers(release) or _extracted_headers(release)


def _extracted_headers(release):
    cache = CACHE_DIR / release
    root = cache / 'headers'
    tree = root / 'usr/src' / f'linux-headers-{release}'
    if (tree / 'Makefile').is_file():
        return tree
    cache.mkdir(parents=True, exist_ok=True)
    with FileLock(cache / '.lock'), tempfile.TemporaryDirectory(dir=cache) as tmp:
        if (tree / 'Makefile').is_file():
            return tree
        # The architecture's headers, then the common headers and the kbuild tools they name.
        debs = [download([f'linux-headers-{release}'], tmp)]
        depends = _cmd(['dpkg-deb', '-f', str(debs[0]), 'Depends'])
        parts = re.findall(r'(linux-(?:headers-\S+-common|kbuild-[^\s,]+))(?: \(= ([^)\s]+)\))?',
                           depends)
        if len(parts) != 2:
            raise KernelError(f'linux-headers-{release} depends on no common headers and kbuild '
                              f'package: {depends}')
        debs += [download([f'{name}={version}' if version else name], tmp)
                 for name, version in parts]
        staging = Path(tmp, 'headers')
        for deb in debs:
            _cmd(['dpkg-deb', '-x', str(deb), str(staging)])
        # The architecture tree includes the common tree's Makefile by its /usr/src path.
        makefile = staging / tree.relative_to(root) / 'Makefile'
        text = makefile.read_text()
        include = re.search(r'^include /usr/src/(\S+)/Makefile$', text, re.M)
        if not include or not (staging / 'usr/src' / include.group(1) / 'Makefile').is_file():
            raise KernelError(f'{makefile.name} of linux-headers-{release} includes no common '
                              f'tree of the packages:\n{text}')
        makefile.write_text(text.replace(include.group(0),
                                          f'include {root}/usr/src/{include.group(1)}/Makefile'))
        if root.exists():  # left by an extraction that did not finish
            shutil.rmtree(root)
        os.rename(staging, root)
    return tree


def source_tree(tree):
    """The tree that holds the kernel's own headers (include/linux): a Debian header tree
    includes it from its Makefile (the common tree) unless it is that tree itself."""
    tree = Path(tree)
    m = re.search(r'^include (/\S+)/Makefile$', (tree / 'Makefile').read_text(), re.M)
    return Path(m.group(1)) if m else tree


def main(names):
    if names == ['--names']:
        print('\n'.join(KERNELS))
        return 0
    try:
        for name in names or KERNELS:
            r = release(name)
            print(name, r, headers(r))
    except (KernelError, OSError) as e:  # OSError: a cache that only root may write, say
        print(f'kernels: {e}', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
