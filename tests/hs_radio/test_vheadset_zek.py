"""The virtual headset's radio module on its own: the MCU hands the line to the module on 0xA1
with 0x36 and takes it back on an 0xA4 request, however that request is cut into reads."""

import json
import os
import select
import subprocess
import sys
import termios
import time
import tty

import pytest

from sim.vheadset import cmd_zek, mxp


def request(cmd, payload):
    return mxp.pack(cmd, payload, start1=mxp.FROM_TOOL)


END = request(0xA4, b"\x34\x00")


@pytest.mark.parametrize(
    "data, found",
    [
        (END, True),
        # behind mail bytes, as after a failed mail
        (b"\x46\x01\x00\x0d" + END, True),
        # the frame still incomplete
        (END[:-1], False),
        # a wrong check byte is no request
        (END[:-1] + bytes([END[-1] ^ 1]), False),
        # another command
        (request(0xA1, b"\x36"), False),
        # an end request for another target than the MCU does not give the line back
        (request(0xA4, b"\x36\x00"), False),
        (request(0xA4, b"\x34"), False),
        # a header claiming a long payload inside program data is not taken
        (b"\xbb\xdd\xa4\x00\x10" + b"\x00" * 40, False),
    ],
)
def test_end_request_is_recognised(data, found):
    assert cmd_zek._end_request(data) == found


class Line:
    """The headset as a child process and its pty opened like the tool opens it."""

    def __init__(self, tmp_path, *args):
        self.record = tmp_path / "vh.jsonl"
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "sim.vheadset", "--record", str(self.record), "--max-seconds", "30", *args],
            cwd=os.environ.get("REPO_ROOT", "."), stdout=subprocess.PIPE, text=True,
        )
        self.fd = os.open(self.proc.stdout.readline().strip(), os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.baud(termios.B115200)  # the MCU's rate; it hears nothing else

    def baud(self, speed):
        attrs = termios.tcgetattr(self.fd)
        attrs[4] = attrs[5] = speed
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)

    def write(self, data):
        os.write(self.fd, data)

    def read(self, count, timeout=3.0):
        out = b""
        end = time.monotonic() + timeout
        while len(out) < count and time.monotonic() < end:
            if select.select([self.fd], [], [], 0.05)[0]:
                out += os.read(self.fd, 4096)
        return out

    def events(self, name):
        with open(self.record, encoding="utf-8") as f:
            return [e for e in map(json.loads, f) if e["event"] == name]

    def close(self):
        os.close(self.fd)
        self.proc.terminate()
        self.proc.wait(5)


@pytest.mark.parametrize("cut", [len(END), 3, 1], ids=["whole", "split after 3", "split after 1"])
def test_module_takes_the_line_and_gives_it_back(tmp_path, cut):
    flash_out = tmp_path / "flash.bin"
    line = Line(tmp_path, "--zek-flash-out", str(flash_out))
    try:
        line.write(request(0xA1, b"\x36"))
        assert line.read(7) == mxp.pack(0xA1, b"\x00")
        # The boot ROM listens at 19200 only: at 38400 it hears garbage and stays silent.
        line.baud(termios.B38400)
        time.sleep(0.1)
        line.write(bytes([0x01, 4, 0]))
        assert line.read(1, timeout=0.5) == b""
        # At 19200 it takes a block without sending STX first.
        line.baud(termios.B19200)
        time.sleep(0.1)
        line.write(bytes([0x01, 4, 0]))
        assert line.read(1) == b"\x06"
        line.write(b"\x11\x22\x44\x88")
        assert line.read(1) == bytes([0x11 ^ 0x22 ^ 0x44 ^ 0x88])
        # The MCU takes the line back on 0xA4 and answers it.
        line.write(END[:cut])
        time.sleep(0.1)
        line.write(END[cut:])
        assert line.read(7) == mxp.pack(0xA4, b"\x00")
        end = line.events("zek_end")
        assert len(end) == 1 and end[0]["baud"] == 19200
        assert flash_out.read_bytes() == b"\xff" * cmd_zek.FLASH_BYTES
        assert line.events("zek_boot_image")[0]["len"] == 4
    finally:
        line.close()
