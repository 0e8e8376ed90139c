"""The virtual headset on its own: its framing of what the tool sends, and its faults as a
client on the pty sees them."""

import json
import os
import select
import signal
import subprocess
import sys
import termios
import time
import tty

import pytest

from sim.ptydev import set_rate
from sim.procs import end_process
from sim.vheadset import mxp

IDENTIFY_REQUEST = bytes.fromhex("bbddb10000d7")


def frame_from_tool(cmd, payload=b""):
    return mxp.pack(cmd, payload, start1=mxp.FROM_TOOL)


@pytest.mark.parametrize(
    "blocks, expected",
    [
        # the identify request as the tool sends it
        ([IDENTIFY_REQUEST], [(0xB1, b"", True)]),
        # a long frame arrives in several reads
        (
            [frame_from_tool(0xA3, bytes(range(256)) * 4)[:300], frame_from_tool(0xA3, bytes(range(256)) * 4)[300:]],
            [(0xA3, bytes(range(256)) * 4, True)],
        ),
        # split between the two start bytes
        ([IDENTIFY_REQUEST[:1], IDENTIFY_REQUEST[1:]], [(0xB1, b"", True)]),
        # a bad check byte is reported, the next frame still found
        ([IDENTIFY_REQUEST[:-1] + b"\x00" + frame_from_tool(0xF1)], [(0xB1, b"", False), (0xF1, b"", True)]),
        # noise and the device's own start byte are skipped
        ([b"\x00\xaa\xdd\x13" + frame_from_tool(0xE2, b"\x01" * 14)], [(0xE2, b"\x01" * 14, True)]),
        # an impossible length 0xFFFF is dropped at once
        ([b"\xbb\xdd\x01\xff\xff" + IDENTIFY_REQUEST], [(0xB1, b"", True)]),
    ],
)
def test_parser_cuts_frames_from_the_tool(blocks, expected):
    parser = mxp.Parser()
    got = []
    for block in blocks:
        got += [(f.cmd, f.payload, f.ok) for f in parser.feed(block)]
    assert got == expected


class Headset:
    """The virtual headset as a child process, with the pty opened like a client would."""

    def __init__(self, tmp_path, *args):
        self.record_path = tmp_path / "vh.jsonl"
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "sim.vheadset", "--record", str(self.record_path), "--max-seconds", "30", *args],
            cwd=os.environ.get("REPO_ROOT", "."), stdout=subprocess.PIPE, text=True,
        )
        self.path = self.proc.stdout.readline().strip()
        self.fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        attrs[4] = attrs[5] = termios.B115200
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)

    def exchange(self, data, quiet_s=0.3):
        """Writes `data`; returns the blocks read until nothing came for `quiet_s`, and
        whether the line was dropped."""
        os.write(self.fd, data)
        blocks = []
        while True:
            r, _, _ = select.select([self.fd], [], [], quiet_s)
            if not r:
                return blocks, False
            try:
                block = os.read(self.fd, 4096)
            except OSError:
                return blocks, True
            if not block:
                return blocks, True
            blocks.append(block)

    def events(self, name):
        with open(self.record_path) as f:
            return [e for e in map(json.loads, f) if e["event"] == name]

    def close(self):
        os.close(self.fd)
        end_process(self.proc)


@pytest.fixture
def headset(tmp_path):
    started = []

    def start(*args):
        h = Headset(tmp_path, *args)
        started.append(h)
        return h

    yield start
    for h in started:
        h.close()


def identify_answer(device_type=b"t3947-PU", mcu=b"V1.0.0.0", hw=b"HW1.0", zek=b"V1.0.0.0"):
    return mxp.pack(0xB1, b"".join(t.ljust(16, b"\0") for t in (device_type, mcu, hw, zek)))


def test_identify_answer_and_record(headset):
    h = headset("--device-type", "t3947-XX", "--hw-ver", "H2")
    blocks, dropped = h.exchange(IDENTIFY_REQUEST)
    assert b"".join(blocks) == identify_answer(device_type=b"t3947-XX", hw=b"H2") and not dropped
    # an unknown command is recorded and never answered
    blocks, _ = h.exchange(frame_from_tool(0x77, b"\x01"))
    assert blocks == []
    rx = h.events("rx")
    assert [(e["cmd"], e["len"], e["ok"], e["baud"]) for e in rx] == [(0xB1, 0, True, 115200), (0x77, 1, True, 115200)]


@pytest.mark.parametrize(
    "fault, check",
    [
        # the check byte of the first answer is inverted, the second answer is good
        ("corrupt-check", lambda first, second: first[-1] == identify_answer()[-1] ^ 0xFF and second == identify_answer()),
        # the answer comes in three writes
        ("split=3", lambda first, second: first == identify_answer() and second == identify_answer()),
        # nothing at all
        ("silent", lambda first, second: first == b"" and second == b""),
    ],
)
def test_answer_faults(headset, fault, check):
    h = headset("--fault", fault)
    first_blocks, _ = h.exchange(IDENTIFY_REQUEST)
    second_blocks, _ = h.exchange(IDENTIFY_REQUEST)
    assert check(b"".join(first_blocks), b"".join(second_blocks))
    if fault.startswith("split"):
        assert len(first_blocks) >= 2


# The MCU listens at 115200 only: within 3 % it answers, further off it hears garbage and
# stays silent (recorded once as garbled), and it answers again once the rate is right.
@pytest.mark.parametrize("rate, answers", [
    (115200, True),
    (112000, True),   # 2.8 % slow
    (118500, True),   # 2.9 % fast
    (111000, False),  # 3.6 % slow
    (119500, False),  # 3.7 % fast
    (9600, False),
    (230400, False),
])
def test_mcu_answers_only_at_its_rate(headset, rate, answers):
    h = headset()
    set_rate(h.fd, rate)
    blocks, _ = h.exchange(IDENTIFY_REQUEST)
    assert (b"".join(blocks) == identify_answer()) == answers and (answers or blocks == [])
    garbled = h.events("garbled")
    assert garbled == [] if answers else [(e["dir"], e["mcu_rate"], e["pc_rate"]) for e in garbled] == [("rx", 115200, rate)]
    set_rate(h.fd, 115200)
    blocks, _ = h.exchange(IDENTIFY_REQUEST)
    assert b"".join(blocks) == identify_answer()


def test_hangup_after_frames_drops_the_line(headset):
    h = headset("--fault", "hangup-after=2")
    blocks, dropped = h.exchange(IDENTIFY_REQUEST)
    assert b"".join(blocks) == identify_answer() and not dropped
    blocks, dropped = h.exchange(IDENTIFY_REQUEST)
    assert blocks == [] and dropped
    assert h.proc.wait(5) == 0
    assert len(h.events("hangup")) == 1


@pytest.mark.parametrize("ending", ["bound", "sigterm"])
def test_headset_ends_by_its_bound_and_sigterm_while_its_answers_wait(tmp_path, ending):
    # A client that sends thousands of identify requests and never reads: the answers fill
    # the line and the headset's write waits for a reader that never comes.
    bound = 4.0 if ending == "bound" else 60.0
    proc = subprocess.Popen(
        [sys.executable, "-m", "sim.vheadset", "--record", str(tmp_path / "vh.jsonl"), "--max-seconds",
         str(bound)],
        stdout=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONPATH=os.environ.get("REPO_ROOT", os.getcwd())))
    try:
        started = time.monotonic()
        fd = os.open(proc.stdout.readline().strip(), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            tty.setraw(fd)
            set_rate(fd, 115200)
            # Both directions fill up: the client writes for a second, as far as the line takes.
            view = memoryview(IDENTIFY_REQUEST * 4000)
            end = time.monotonic() + 1.0
            while view and time.monotonic() < end:
                try:
                    view = view[os.write(fd, view):]
                except BlockingIOError:
                    time.sleep(0.01)
            time.sleep(0.5)
        finally:
            os.close(fd)
        if ending == "sigterm":
            proc.send_signal(signal.SIGTERM)
        assert proc.wait(bound + 5) == 0
        assert time.monotonic() - started < bound + 5
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert '"event": "stop"' in (tmp_path / "vh.jsonl").read_text()


def send_signal_and_settle(h, sig):
    h.proc.send_signal(sig)
    time.sleep(0.2)  # the headset's loop takes a signal's request on its next pass


@pytest.mark.parametrize("unplug_args, unplug", [
    # a scripted point: the second frame
    (("--fault", "hangup-after=2"), None),
    # the operator's signal, at any moment
    ((), signal.SIGUSR1),
])
def test_deaf_unplug_keeps_the_line_open_until_plugged_in(headset, unplug_args, unplug):
    h = headset("--unplug", "deaf", *unplug_args)
    blocks, dropped = h.exchange(IDENTIFY_REQUEST)
    assert b"".join(blocks) == identify_answer() and not dropped
    if unplug is not None:
        send_signal_and_settle(h, unplug)
    for _ in range(2):
        blocks, dropped = h.exchange(IDENTIFY_REQUEST)
        assert blocks == [] and not dropped
    assert h.proc.poll() is None
    send_signal_and_settle(h, signal.SIGUSR2)
    blocks, dropped = h.exchange(IDENTIFY_REQUEST)
    assert b"".join(blocks) == identify_answer() and not dropped
    assert [e["mode"] for e in h.events("unplug")] == ["deaf"]
    assert len(h.events("plug_in")) == 1 and not h.events("hangup")
    assert sum(e["size"] for e in h.events("deaf_rx")) == len(IDENTIFY_REQUEST) * (2 if unplug else 1)


def upgrade_frames(image):
    """The MCU upgrade as the tool sends it after the loader runs: 0xA1, 0xA2, the blocks."""
    frames = [frame_from_tool(0xA1, b"\x34"),
              frame_from_tool(0xA2, b"\x34pp.bin\x00" + len(image).to_bytes(4, "big"))]
    for n, at in enumerate(range(0, len(image), 1024), 1):
        frames.append(frame_from_tool(0xA3, bytes([0x34, n]) + image[at:at + 1024].ljust(1024, b"\xff")))
    return frames


def test_deaf_unplug_mid_image_and_a_fresh_headset_after_plug_in(headset, tmp_path):
    image = bytes(i * 7 & 0xFF for i in range(3000))
    out = tmp_path / "image.bin"
    h = headset("--unplug", "deaf", "--upg-hangup-block", "2", "--upg-restart", "0.2", "--upg-image-out", str(out))

    def run_upgrade():
        """Answers (by command) up to the first frame left unanswered."""
        answered = []
        h.exchange(frame_from_tool(0xA1, b"\x34"))
        time.sleep(0.4)  # the MCU restarts into its loader
        for frame in upgrade_frames(image) + [frame_from_tool(0xA4, b"\x34\x00")]:
            blocks, dropped = h.exchange(frame)
            assert not dropped
            if not blocks:
                break
            answered.append(frame[2])
        return answered

    assert run_upgrade() == [0xA1, 0xA2, 0xA3]  # block 2 unplugs the headset
    send_signal_and_settle(h, signal.SIGUSR2)
    # Freshly started: its application runs, no loader waits for the rest of the image.
    blocks, _ = h.exchange(upgrade_frames(image)[1])
    assert blocks == [] and [e["reason"] for e in h.events("upg_reject")] == ["not in the loader"]
    # The cut struck once: the retry goes through.
    assert run_upgrade() == [0xA1, 0xA2, 0xA3, 0xA3, 0xA3, 0xA4]
    assert out.read_bytes() == image
    assert [e["block"] for e in h.events("upg_fault")] == [2]
