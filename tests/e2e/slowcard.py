"""A card whose one file is slow as a card can be: a FUSE file system, served
from a thread of the test through /dev/fuse, holding one file whose first
read waits until the test lets it go. An execve of that file waits inside
the kernel (its read of the file's first bytes) for as long as the test
holds it, which no wait before the call can stand in for.

    with SlowCard(content) as card:
        os.symlink(card.file, "vantelo")
        ...                      # something execs ./vantelo
        card.held.wait(timeout)  # its read is held now
        card.release()           # and answered now

Needs root (the mount) and /dev/fuse; SlowCard.unavailable() says why not."""

import ctypes
import errno
import os
import struct
import tempfile
import threading

# The requests of the FUSE protocol (linux/fuse.h) this file system answers.
LOOKUP, FORGET, GETATTR, OPEN, READ, RELEASE, FLUSH, INIT, INTERRUPT, DESTROY, BATCH_FORGET = \
    1, 2, 3, 14, 15, 18, 25, 26, 36, 38, 42
NO_REPLY = (FORGET, INTERRUPT, BATCH_FORGET)
ROOT, FILE_NODE = 1, 2
NAME = b"vantelo"
IN_HEADER = struct.Struct("<IIQQIIII")       # len, opcode, unique, nodeid, uid, gid, pid, padding
OUT_HEADER = struct.Struct("<IiQ")           # len, error, unique
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")    # fuse_attr
READ_IN = struct.Struct("<QQI")              # fh, offset, size (then more, unread)
FOPEN_DIRECT_IO = 1
MS_NOSUID, MS_NODEV, MNT_DETACH = 2, 4, 2
BUFFER = 1 << 20 | 4096


class SlowCard:
    def __init__(self, content):
        self.content = content
        self.held = threading.Event()
        self._release = threading.Event()
        self._first_read = True
        self.mount = tempfile.mkdtemp(prefix="cartpick-slow-card-")
        self.file = os.path.join(self.mount, NAME.decode())
        self._fd = None
        self._thread = None
        self._libc = ctypes.CDLL(None, use_errno=True)

    @staticmethod
    def unavailable():
        """Why no SlowCard can be mounted here, or None."""
        if os.geteuid() != 0:
            return "mounting a FUSE file system needs root"
        if not os.access("/dev/fuse", os.R_OK | os.W_OK):
            return "no /dev/fuse"
        return None

    def __enter__(self):
        self._fd = os.open("/dev/fuse", os.O_RDWR)
        options = f"fd={self._fd},rootmode=40000,user_id=0,group_id=0".encode()
        if self._libc.mount(b"cartpick-slow-card", self.mount.encode(), b"fuse", MS_NOSUID | MS_NODEV,
                            options) != 0:
            number = ctypes.get_errno()
            os.close(self._fd)
            raise OSError(number, f"mount fuse on {self.mount}: {os.strerror(number)}")
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.release()
        self._libc.umount2(self.mount.encode(), MNT_DETACH)
        os.close(self._fd)
        self._thread.join(timeout=5)
        os.rmdir(self.mount)
        return False

    def release(self):
        """Answers the held read (and every later one at once)."""
        self._release.set()

    # -- the protocol --------------------------------------------------------

    def _attributes(self, node):
        if node == ROOT:
            mode, size, links = 0o40755, 0, 2
        else:
            mode, size, links = 0o100755, len(self.content), 1
        # ino, size, blocks, atime, mtime, ctime, their nanoseconds, mode,
        # nlink, uid, gid, rdev, blksize, flags
        return ATTR.pack(node, size, (size + 511) // 512, 0, 0, 0, 0, 0, 0, mode, links, 0, 0, 0, 4096, 0)

    def _reply(self, unique, error=0, payload=b""):
        try:
            os.write(self._fd, OUT_HEADER.pack(OUT_HEADER.size + len(payload), -error, unique) + payload)
        except OSError:     # the request was interrupted, or the card unmounted
            pass

    def _answer_read(self, unique, offset, size):
        self._reply(unique, payload=self.content[offset:offset + size])

    def _held_read(self, unique, offset, size):
        self.held.set()
        self._release.wait()
        self._answer_read(unique, offset, size)

    def _serve(self):
        while True:
            try:
                request = os.read(self._fd, BUFFER)
            except OSError as error:
                if error.errno in (errno.EINTR, errno.EAGAIN, errno.ENOENT):
                    continue
                return          # ENODEV: unmounted
            if not request:
                return
            _, opcode, unique, node, _, _, _, _ = IN_HEADER.unpack_from(request)
            body = request[IN_HEADER.size:]
            if opcode in NO_REPLY:
                continue
            if opcode == INIT:
                major, minor, readahead, _ = struct.unpack_from("<IIII", body)
                # major, minor, max_readahead, flags, max_background,
                # congestion_threshold, max_write, time_gran, max_pages,
                # map_alignment, flags2, unused[7]
                self._reply(unique, payload=struct.pack("<IIIIHHIIHHI28x", 7, min(minor, 31), readahead, 0,
                                                        16, 12, 65536, 1, 16, 0, 0))
            elif opcode == LOOKUP:
                if node == ROOT and body.rstrip(b"\0") == NAME:
                    # nodeid, generation, entry_valid, attr_valid, their
                    # nanoseconds, the attributes
                    self._reply(unique, payload=struct.pack("<QQQQII", FILE_NODE, 0, 0, 0, 0, 0)
                                + self._attributes(FILE_NODE))
                else:
                    self._reply(unique, errno.ENOENT)
            elif opcode == GETATTR:
                self._reply(unique, payload=struct.pack("<QII", 0, 0, 0) + self._attributes(node))
            elif opcode == OPEN:
                # Every read comes here rather than from the page cache.
                self._reply(unique, payload=struct.pack("<QII", 0, FOPEN_DIRECT_IO, 0))
            elif opcode == READ:
                _, offset, size = READ_IN.unpack_from(body)
                if self._first_read:
                    self._first_read = False
                    threading.Thread(target=self._held_read, args=(unique, offset, size), daemon=True).start()
                else:
                    self._answer_read(unique, offset, size)
            elif opcode in (RELEASE, FLUSH):
                self._reply(unique)
            elif opcode == DESTROY:
                self._reply(unique)
                return
            else:
                self._reply(unique, errno.ENOSYS)
