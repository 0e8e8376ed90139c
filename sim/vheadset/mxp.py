"""MXP frames as the device sees them: it receives BB DD frames and answers with AA DD.

Frame: start1, 0xDD, command, length (2 bytes, little-endian), payload, and a check byte
that is the XOR of every byte before it.
"""

from dataclasses import dataclass

FROM_TOOL = 0xBB
TO_TOOL = 0xAA
START2 = 0xDD
MAX_PAYLOAD = 65534


def xor(data):
    check = 0
    for b in data:
        check ^= b
    return check


def pack(cmd, payload=b"", start1=TO_TOOL):
    """One complete frame."""
    if len(payload) > MAX_PAYLOAD:
        raise ValueError("payload too long for one frame")
    head = bytes([start1, START2, cmd & 0xFF, len(payload) & 0xFF, len(payload) >> 8])
    body = head + bytes(payload)
    return body + bytes([xor(body)])


@dataclass
class Frame:
    cmd: int
    payload: bytes
    ok: bool  # False: the check byte did not match


class Parser:
    """Collects received bytes and cuts them into frames that start with `start1`."""

    def __init__(self, start1=FROM_TOOL):
        self.start1 = start1
        self.buf = bytearray()

    def feed(self, data):
        """Returns the frames completed by `data`, good and bad, in order."""
        self.buf += data
        frames = []
        while True:
            at = self._find_start()
            if at < 0:
                # Keep a trailing start1: its start2 may come with the next block.
                keep = 1 if self.buf[-1:] == bytes([self.start1]) else 0
                del self.buf[: len(self.buf) - keep]
                return frames
            del self.buf[:at]
            if len(self.buf) < 5:
                return frames
            length = self.buf[3] | self.buf[4] << 8
            if length > MAX_PAYLOAD:
                del self.buf[:1]
                continue
            total = 5 + length + 1
            if len(self.buf) < total:
                return frames
            frame = bytes(self.buf[:total])
            good = xor(frame[:-1]) == frame[-1]
            frames.append(Frame(frame[2], frame[5:-1], good))
            # A bad frame may have swallowed the start of a good one: rescan after its start.
            del self.buf[: total if good else 1]

    def _find_start(self):
        return self.buf.find(bytes([self.start1, START2]))
