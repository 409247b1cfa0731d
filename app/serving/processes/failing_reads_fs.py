#!/usr/bin/python3
"""A file system of the test's own whose reads fail on demand.

    failing_reads_fs.py BACKING MOUNT FAILING

Shows the folder BACKING at MOUNT (in the foreground, until unmounted). A
read of a file whose path below MOUNT is a line of the file FAILING fails
with EIO; its size, times and inode stay as they are, as on a disk whose
blocks went bad. Everything else passes through to BACKING.
Needs Debian's python3-fuse and root.
"""
import errno
import os
import sys

import fuse

fuse.fuse_python_api = (0, 2)


class Passthrough(fuse.Fuse):
    def __init__(self, backing, failing, *args, **kw):
        super().__init__(*args, **kw)
        self.backing = backing
        self.failing = failing

    def _at(self, path):
        return os.path.join(self.backing, path.lstrip("/"))

    def _fails(self, path):
        try:
            with open(self.failing) as f:
                return path.lstrip("/") in {line.strip() for line in f}
        except OSError:
            return False

    def getattr(self, path):
        return os.lstat(self._at(path))

    def readdir(self, path, offset):
        # With use_ino, an entry of inode 0 would be skipped by readers.
        for name in [".", ".."] + os.listdir(self._at(path)):
            yield fuse.Direntry(name, ino=os.lstat(os.path.join(self._at(path), name)).st_ino)

    def readlink(self, path):
        return os.readlink(self._at(path))

    def mkdir(self, path, mode):
        os.mkdir(self._at(path), mode)

    def rmdir(self, path):
        os.rmdir(self._at(path))

    def unlink(self, path):
        os.unlink(self._at(path))

    def rename(self, old, new):
        os.rename(self._at(old), self._at(new))

    def chmod(self, path, mode):
        os.chmod(self._at(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self._at(path), uid, gid)

    def truncate(self, path, size):
        os.truncate(self._at(path), size)

    def utimens(self, path, ts_acc, ts_mod):
        os.utime(self._at(path), ns=(ts_acc.tv_sec * 10**9 + ts_acc.tv_nsec, ts_mod.tv_sec * 10**9 + ts_mod.tv_nsec))

    def statfs(self):
        return os.statvfs(self.backing)

    def open(self, path, flags):
        os.close(os.open(self._at(path), flags & ~(os.O_CREAT | os.O_EXCL | os.O_TRUNC)))

    def create(self, path, flags, mode):
        os.close(os.open(self._at(path), flags | os.O_CREAT, mode))

    def read(self, path, size, offset):
        if self._fails(path):
            return -errno.EIO
        with open(self._at(path), "rb") as f:
            f.seek(offset)
            return f.read(size)

    def write(self, path, buf, offset):
        fd = os.open(self._at(path), os.O_WRONLY)
        try:
            return os.pwrite(fd, buf, offset)
        finally:
            os.close(fd)

    def release(self, path, flags):
        return 0

    def flush(self, path):
        return 0

    def fsync(self, path, datasync):
        return 0


def main():
    backing, mount, failing = sys.argv[1:4]
    fs = Passthrough(os.path.abspath(backing), os.path.abspath(failing), version="%prog", usage=__doc__,
                     dash_s_do="setsingle")
    fs.parse(["-f", "-o", "use_ino", mount], errex=1)
    fs.main()


if __name__ == "__main__":
    main()
