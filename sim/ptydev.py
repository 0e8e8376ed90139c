"""Pty plumbing shared by the virtual devices.

A virtual device owns the pty master; the program under test opens the slave path as if it
were a serial port. The master sees the line settings the slave was given (TCGETS2), so a
device can tell at which baud rate the PC talks to it.
"""

import array
import fcntl
import json
import os
import select
import termios
import threading
import time
import tty

# struct termios2 on x86_64/aarch64 Linux: 4 x tcflag_t, c_line, c_cc[19], ispeed, ospeed.
_TCGETS2 = 0x802C542A
_TCSETS2 = 0x402C542B
_TERMIOS2_WORDS = 11  # 44 bytes
_CBAUD = 0o010017
_BOTHER = 0o010000


def set_rate(fd, rate):
    """Sets any baud rate on the client's side of a pty (or a serial port), as the programs do."""
    buf = array.array("I", [0] * _TERMIOS2_WORDS)
    fcntl.ioctl(fd, _TCGETS2, buf, True)
    buf[2] = (buf[2] & ~_CBAUD) | _BOTHER
    buf[9] = buf[10] = rate
    fcntl.ioctl(fd, _TCSETS2, buf)


class PtyDevice:
    """One pty pair. `path` is the slave device the client opens.

    `halt` (a threading.Event, one of its own by default) ends a write that waits for a
    client who stopped reading: once it is set, writes return at once, so a device always
    ends by its bound or a signal, whatever its line holds."""

    def __init__(self, link=None, halt=None):
        self.halt = halt or threading.Event()
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        # Keep the slave open ourselves, so the line stays up between client opens
        # and the master never reads EIO while the client reopens the port.
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.link = None
        if link:
            self.make_link(link)
        os.set_blocking(self.master, False)
        self._closed = False

    def make_link(self, link):
        """Creates `link` (for example DIR/COM7) pointing at the slave path."""
        try:
            os.unlink(link)
        except FileNotFoundError:
            pass
        os.symlink(self.path, link)
        self.link = link

    def baud(self):
        """The rate the client set on its side, as the master sees it (c_ospeed)."""
        buf = array.array("I", [0] * _TERMIOS2_WORDS)
        fcntl.ioctl(self.master, _TCGETS2, buf, True)
        return buf[10]

    def unread(self):
        """Bytes written to the client that it has not read yet."""
        if self._closed:
            return 0
        buf = array.array("i", [0])
        fcntl.ioctl(self.slave, termios.FIONREAD, buf, True)
        return buf[0]

    def read(self, timeout):
        """Bytes the client wrote, waiting at most `timeout` seconds; b'' when none came."""
        if self._closed:
            return b""
        r, _, _ = select.select([self.master], [], [], timeout)
        if not r:
            return b""
        try:
            return os.read(self.master, 65536)
        except (BlockingIOError, OSError):
            return b""

    def write(self, data):
        """Writes all of `data` to the client, or what it takes before `halt` is set."""
        view = memoryview(data)
        while view and not self._closed and not self.halt.is_set():
            try:
                n = os.write(self.master, view)
                view = view[n:]
            except BlockingIOError:
                select.select([], [self.master], [], 0.05)

    def hang_up(self):
        """Closes both ends: the client sees its port fail, as on an unplug."""
        if self._closed:
            return
        self._closed = True
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass

    def close(self):
        self.hang_up()
        if self.link:
            try:
                os.unlink(self.link)
            except OSError:
                pass


class Recorder:
    """Appends one JSON object per line to a file; each line is flushed at once."""

    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8") if path else None

    def record(self, **fields):
        if not self._file:
            return
        fields.setdefault("t", round(time.monotonic(), 4))
        with self._lock:
            self._file.write(json.dumps(fields, sort_keys=True) + "\n")
            self._file.flush()

    def close(self):
        if self._file:
            self._file.close()
            self._file = None
