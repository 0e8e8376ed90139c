"""The chip's UART: its own baud rate on a byte link, garbling across a rate mismatch, pacing.

A link is anything with `read(timeout) -> bytes`, `write(data)`, `baud() -> int` (the rate
the PC side runs at) and `hang_up()`; `unread() -> int` (bytes the PC has not read yet) is
optional. `sim.ptydev.PtyDevice` is one; `QueueLink` below is another, for driving the chip
from Python (self-tests, or a headset model that carries the chip's bytes itself).
"""

import threading
import time

RATE_TOLERANCE = 0.03  # a UART still samples correctly within about 3 % of the sender's rate
BITS_PER_BYTE = 10  # 8N1: start bit, 8 data bits, stop bit
POLL_S = 0.02
SPIN_S = 0.0005  # the last stretch of a paced wait is spun, not slept


def _sleep_until(deadline):
    """Sleeps to within a few microseconds of `deadline`: a plain sleep overshoots by a
    tenth of a millisecond or more, which would add up over thousands of paced mails."""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        if left > SPIN_S:
            time.sleep(left - SPIN_S)


class Stopped(Exception):
    """The chip was asked to stop (SIGTERM, or the owner's stop event)."""


class HungUp(Exception):
    """The chip dropped the line on purpose (a hang-up fault)."""


# Rates every PC serial layer can set. Some (wine's, for one) cannot set any other rate and
# leave the line at a fixed rate instead; see `stand_in_rate`.
STANDARD_RATES = frozenset((1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600))


def rates_match(chip_rate, pc_rate, stand_in_rate=None):
    """True when a byte crosses intact. `stand_in_rate`: a PC rate taken as matching any of
    the chip's non-standard rates, for a PC side that cannot set those (an explicit allowance
    that only tests of such a PC use)."""
    if chip_rate > 0 and stand_in_rate and pc_rate == stand_in_rate and chip_rate not in STANDARD_RATES:
        return True
    return chip_rate > 0 and abs(pc_rate - chip_rate) <= RATE_TOLERANCE * chip_rate


def garble(byte):
    """What a receiver at the wrong rate makes of a byte: never the byte itself."""
    return (byte ^ 0x55) | 0x80


class QueueLink:
    """An in-process link. The chip side uses read/write/baud; the PC side send/receive/set_baud.

    `on_output`, when given, is called with every chunk the chip writes (from the chip's
    thread) instead of queueing it for `receive`. `baud_source`, when given, is called for
    the PC's rate instead of the value of `set_baud` (say the rate of a pty's client).
    """

    def __init__(self, baud=9600, on_output=None, baud_source=None):
        self._cond = threading.Condition()
        self._to_chip = bytearray()
        self._to_pc = bytearray()
        self._baud = baud
        self._on_output = on_output
        self._baud_source = baud_source
        self.closed = False

    # chip side
    def read(self, timeout):
        with self._cond:
            self._cond.wait_for(lambda: self._to_chip or self.closed, timeout)
            data = bytes(self._to_chip)
            self._to_chip.clear()
            return data

    def write(self, data):
        if self.closed:
            return
        if self._on_output is not None:
            self._on_output(bytes(data))
            return
        with self._cond:
            self._to_pc += data
            self._cond.notify_all()

    def baud(self):
        return self._baud_source() if self._baud_source else self._baud

    def unread(self):
        with self._cond:
            return len(self._to_pc)

    def hang_up(self):
        with self._cond:
            self.closed = True
            self._cond.notify_all()

    # PC side
    def send(self, data):
        with self._cond:
            self._to_chip += data
            self._cond.notify_all()

    def receive(self, timeout):
        """Whatever the chip has sent, waiting at most `timeout` seconds for the first byte."""
        with self._cond:
            self._cond.wait_for(lambda: self._to_pc or self.closed, timeout)
            data = bytes(self._to_pc)
            self._to_pc.clear()
            return data

    def set_baud(self, rate):
        self._baud = rate


class Uart:
    """The chip's side of the line at the chip's current `rate`.

    Bytes cross intact only while the PC's rate is within 3 % of the chip's; otherwise each
    byte is garbled (in both directions). With `pace`, every transfer takes its wire time.
    """

    def __init__(self, link, rate, record, stop=None, pace=False, hangup=None, stand_in_rate=None):
        self.link = link
        self.rate = rate
        self.stand_in_rate = stand_in_rate
        self.pace = pace
        self._record = record
        self._stop = stop or threading.Event()
        self._hangup = hangup or threading.Event()
        self._buf = bytearray()
        self._rx_free_at = 0.0
        self._garble_noted = None

    def wire_time(self, count):
        return count * BITS_PER_BYTE / self.rate if self.rate else 0.0

    def check_stop(self):
        if self._stop.is_set():
            raise Stopped()
        if self._hangup.is_set():
            self._record(event="hangup")
            self.link.hang_up()
            raise HungUp()
        if getattr(self.link, "closed", False):
            raise Stopped()

    def _matched(self, direction):
        pc = self.link.baud()
        if rates_match(self.rate, pc, self.stand_in_rate):
            self._garble_noted = None
            return True
        if self._garble_noted != (direction, pc, self.rate):
            self._garble_noted = (direction, pc, self.rate)
            self._record(event="garbled", dir=direction, chip_rate=self.rate, pc_rate=pc)
        return False

    def _fill(self, timeout):
        data = self.link.read(timeout)
        if not data:
            return False
        if self.pace:
            # The chunk's last byte is in only once the whole chunk has crossed the wire;
            # `settle` waits for that when the bytes are used, so reading stays prompt.
            self._rx_free_at = max(time.monotonic(), self._rx_free_at) + self.wire_time(len(data))
        if not self._matched("rx"):
            data = bytes(garble(b) for b in data)
        self._buf += data
        return True

    def settle(self):
        """With pacing: waits until every byte read so far would have crossed the wire."""
        if self.pace:
            _sleep_until(self._rx_free_at)

    def _await(self, end):
        """Reads until something is in or `end` passes (None: until stopped). A thread that
        wakes past `end` still takes what arrived meanwhile, as a UART's FIFO holds it: on a
        busy machine the chip's thread can sleep through a whole short wait (the boot ROM's
        300 ms for the final ACK), and the byte was on the line in time."""
        while not self._buf:
            self.check_stop()
            left = POLL_S if end is None else min(POLL_S, end - time.monotonic())
            if left <= 0:
                self._fill(0)
                break
            self._fill(left)
        return bool(self._buf)

    def read_byte(self, timeout):
        """The next byte, or None after `timeout` seconds (None: wait until stopped)."""
        if not self._await(None if timeout is None else time.monotonic() + timeout):
            return None
        b = self._buf[0]
        del self._buf[0]
        self.settle()
        return b

    def read_chunk(self, timeout):
        """Everything that has arrived (at least one byte), or b'' after `timeout` seconds.
        With pacing nothing waits here: `write` starts an answer only after the wire time."""
        if not self._await(None if timeout is None else time.monotonic() + timeout):
            return b""
        data = bytes(self._buf)
        self._buf.clear()
        return data

    def read_exact(self, count, gap):
        """`count` bytes, or None when the line stays quiet for `gap` seconds before the end."""
        out = bytearray()
        while len(out) < count:
            if not self._await(time.monotonic() + gap):
                return None
            take = min(count - len(out), len(self._buf))
            out += self._buf[:take]
            del self._buf[:take]
        self.settle()
        return bytes(out)

    def drop_input(self):
        self._buf.clear()

    def pc_backlog(self):
        unread = getattr(self.link, "unread", None)
        return unread() if unread else 0

    def write(self, data):
        if self.pace:
            # The answer starts once the request is in and ends its own wire time later.
            _sleep_until(max(time.monotonic(), self._rx_free_at) + self.wire_time(len(data)))
        if not self._matched("tx"):
            data = bytes(garble(b) for b in data)
        self.link.write(bytes(data))
