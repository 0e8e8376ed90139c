"""Self-tests of the virtual radio chip, driven as Python objects (plus one run of the CLI).

The PC side here is written from the protocol description, not from the chip's tables: the
rates, lengths and frame bytes below are the documented ones.
"""

import json
import os
import signal
import struct
import subprocess
import sys
import termios
import threading
import time
import tty
import zlib

import pytest

from sim.vchip import Faults, QueueLink, VirtualChip, make_memory
from sim.vchip import mails
from sim.ptydev import set_rate
from sim.vchip.memory import MemoryMap, QspiFlash
from sim.vchip.uart import Uart

STX, SOH, ACK = 0x02, 0x01, 0x06


def crc16_bitwise(data):
    """CRC-16/XMODEM bit by bit, so the chip's CRC is not checked against itself."""
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = (crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def frame(payload):
    crc = crc16_bitwise(payload)
    return bytes([0x46, len(payload) & 0xFF, len(payload) >> 8]) + payload + bytes([crc & 0xFF, crc >> 8])


class Pc:
    """The PC's end of a QueueLink."""

    def __init__(self, link):
        self.link = link
        self.pending = bytearray()

    def byte(self, timeout=1.0):
        end = time.monotonic() + timeout
        while not self.pending and time.monotonic() < end:
            self.pending += self.link.receive(max(0.0, end - time.monotonic()))
        if not self.pending:
            return None
        b = self.pending[0]
        del self.pending[0]
        return b

    def drain(self):
        self.pending.clear()
        self.link.receive(0)

    def wait_for(self, want, timeout=1.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.byte(end - time.monotonic()) == want:
                return True
        return False

    def set_rate(self, rate):
        self.link.set_baud(rate)
        time.sleep(0.005)
        self.drain()

    def mail(self, payload, timeout=1.0):
        """Sends a request; returns the payload of the confirmation (None: none came)."""
        self.drain()
        self.link.send(frame(payload))
        end = time.monotonic() + timeout
        buf = bytearray()
        while time.monotonic() < end:
            buf += self.link.receive(0.02)
            start = buf.find(0x46)
            if start >= 0 and len(buf) >= start + 3:
                n = buf[start + 1] | buf[start + 2] << 8
                if len(buf) >= start + 5 + n:
                    body = bytes(buf[start + 3:start + 3 + n])
                    crc = buf[start + 3 + n] | buf[start + 4 + n] << 8
                    assert crc == crc16_bitwise(body), "confirmation with a bad CRC"
                    return body
        return None

    def boot_rom(self, image):
        """SOH, length low byte first, the block; returns the check byte (the final ACK is sent)."""
        assert self.wait_for(STX), "no STX from the boot ROM"
        self.link.send(bytes([SOH, len(image) & 0xFF, len(image) >> 8]))
        # STX bytes the boot ROM sent before it read SOH may still stand before its ACK.
        answer = self.byte()
        while answer == STX:
            answer = self.byte()
        assert answer == ACK
        self.link.send(image)
        chk = self.byte(2.0)
        self.link.send(bytes([ACK]))
        time.sleep(0.05)  # the ACK must cross before the PC changes its rate
        return chk


def xor(data):
    out = 0
    for b in data:
        out ^= b
    return out


def image(length, seed):
    return bytes((i * 7 + seed) & 0xFF for i in range(length))


class Chip:
    """A chip thread on a QueueLink, with its recorded events."""

    def __init__(self, target, freq, pc_rate, **kwargs):
        self.link = QueueLink(pc_rate)
        self.events = []
        self.chip = VirtualChip(self.link, target, freq, record=lambda **f: self.events.append(f), **kwargs)
        self.thread = threading.Thread(target=self.chip.run, daemon=True)
        self.thread.start()
        self.pc = Pc(self.link)

    def stop(self):
        self.chip.stop.set()
        self.thread.join(2)
        assert not self.thread.is_alive()

    def of(self, name):
        return [e for e in self.events if e["event"] == name]


@pytest.fixture
def chips():
    made = []

    def make(*args, **kwargs):
        c = Chip(*args, **kwargs)
        made.append(c)
        return c
    yield make
    for c in made:
        c.stop()


def test_mail_frame_and_crc_match_the_documented_values():
    assert mails.frame(b"\x0d") == bytes.fromhex("4601000DADD1")
    assert mails.crc16(b"123456789") == 0x31C3
    payload = bytes(range(200))
    assert mails.frame(payload) == frame(payload)


@pytest.mark.parametrize("feeds, payloads, events", [
    # one frame split over three reads
    ([b"\x46\x01", b"\x00\x0d", b"\xad\xd1"], [b"\x0d"], []),
    # stray bytes before a frame are skipped
    ([b"\x00\x13" + frame(b"\x0d")], [b"\x0d"], ["rx_stray"]),
    # a bad CRC drops the frame, the next one still counts
    ([frame(b"\x0d")[:-1] + b"\x00" + frame(b"\x1f\x00")], [b"\x1f\x00"], ["rx_bad_crc"]),
    # length 0 and 2056 are no mail; the scan goes on
    ([b"\x46\x00\x00" + b"\x46\x08\x08" + frame(b"\x0d")], [b"\x0d"], ["rx_bad_length", "rx_stray"]),
    # the largest PROG_FLASH_REQ (2055 bytes) passes
    ([frame(b"\x11" + bytes(2054))], [b"\x11" + bytes(2054)], []),
])
def test_receiver_cuts_mails_out_of_the_stream(feeds, payloads, events):
    seen = []
    rx = mails.Receiver(lambda **f: seen.append(f["event"]))
    got = []
    for i, chunk in enumerate(feeds):
        got += rx.feed(chunk, now=i * 0.01)
    assert got == payloads
    assert sorted(set(seen)) == sorted(events)


def test_receiver_drops_a_mail_that_stalls():
    seen = []
    rx = mails.Receiver(lambda **f: seen.append(f["event"]))
    assert rx.feed(frame(b"\x0d")[:3], now=0.0) == []
    assert rx.feed(frame(b"\x0d"), now=1.0) == [b"\x0d"]
    assert seen == ["rx_stalled"]


@pytest.mark.parametrize("read, want", [
    (lambda u: u.read_byte(0), 0x41),
    (lambda u: u.read_chunk(0), b"AB"),
    (lambda u: u.read_exact(2, 0), b"AB"),
], ids=["byte", "chunk", "exact"])
def test_a_read_that_wakes_past_its_deadline_takes_what_arrived(read, want):
    # A busy machine can keep the chip's thread asleep through a whole short wait; bytes the
    # PC sent in time are in the line all the same and must not be taken for silence.
    link = QueueLink(9600)
    uart = Uart(link, 9600, record=lambda **_: None)
    link.send(b"AB")
    assert read(uart) == want



@pytest.mark.parametrize("target, freq, pc_rate, clean", [
    (5, 0, 9600, True),
    (5, 0, 9888, True),     # +3 %: still sampled right
    (5, 0, 9900, False),    # beyond 3 %
    (5, 1, 9600, False),    # 20.736 MHz chip talks at 19200
    (5, 1, 19200, True),
    (5, 2, 22222, True),
    (5, 3, 11111, True),
    (5, 4, 24074, True),
    (11, 0, 115200, True),  # type 11 boots at 115200
    (11, 0, 9600, False),
])
def test_boot_rom_stx_only_at_its_rate(chips, target, freq, pc_rate, clean):
    c = chips(target, freq, pc_rate)
    got = {c.pc.byte(0.2) for _ in range(3)}
    assert None not in got, "the boot ROM sends every few tens of ms"
    assert (got == {STX}) == clean
    if not clean:
        assert STX not in got



@pytest.mark.parametrize("pc_rate, readable", [(115200, True), (9600, False)])
def test_a_chattering_chip_keeps_logging_and_never_boots(chips, pc_rate, readable):
    # The application's log at 115200: text at the same rate, garbled at another, and never
    # an STX however long the PC listens.
    c = chips(5, 0, pc_rate, chatter=115200)
    got = bytearray()
    end = time.monotonic() + 0.3
    while time.monotonic() < end:
        got += c.link.receive(0.05)
    assert len(got) > 1000, "the log goes on without a pause"
    assert (b"app: tick" in got) == readable
    assert STX not in got
    assert not c.of("boot")
    c.pc.link.send(bytes([SOH, 0xB4, 0x0F]))
    assert STX not in c.link.receive(0.1) and ACK not in c.link.receive(0.1)

# Documented lengths and PC rates per type and crystal: first stage, second stage, the PC
# rate for the preloader (None: unchanged), for the fresh flash loader (types 5, 9, 11).
BOOT_RATE = {0: 9600, 1: 19200, 2: 22222, 3: 11111, 4: 24074}
BOOT_RATE_11 = {0: 115200, 3: 133333}
DOWNLOADS = [
    (4, 0, 872, 3340), (4, 1, 876, 3340),
    (5, 0, 3884, None), (5, 1, 3884, None), (5, 2, 3884, None), (5, 3, 3884, None), (5, 4, 3884, None),
    (6, 0, 780, 6597), (6, 1, 784, 6597), (6, 2, 784, 6597), (6, 3, 780, 6597),
    (9, 2, 4020, None), (11, 0, 11627, None), (11, 3, 11627, None),
    (12, 0, 1749, 6944), (12, 4, 1749, 6944), (13, 1, 1757, 6944), (13, 2, 1757, 6944),
]
PRELOADER_PC_RATE = {4: {0: 9600, 1: 9600}, 6: {0: None, 1: 9600, 2: 11111, 3: 11111}}
PRELOADER_SCALE = {0: 1, 1: 1, 2: 240 / 207.36, 3: 120 / 103.68, 4: 260 / 207.36}
LOADER_PC_RATE = {0: None, 1: 9600, 2: 11111, 3: 11111, 4: None}


@pytest.mark.parametrize("target, freq, first, second", DOWNLOADS)
def test_download_brings_up_the_flash_loader(chips, target, freq, first, second):
    c = chips(target, freq, BOOT_RATE_11[freq] if target == 11 else BOOT_RATE[freq])
    pc = c.pc
    stage1 = image(first, target)
    assert pc.boot_rom(stage1) == xor(stage1)
    if second is not None:
        rate = PRELOADER_PC_RATE.get(target, {}).get(freq)
        if rate:
            pc.set_rate(rate)
        pc.link.send(b"\x01")
        assert pc.byte() == 0x02
        pc.link.send(bytes([11, 11, 11]))  # 921600
        time.sleep(0.05)
        pc.set_rate(int(921600 * PRELOADER_SCALE[freq]))
        pc.link.send(b"\x03")
        assert pc.byte() == 0x04
        stage2 = image(second, target + 1)
        pc.link.send(bytes([second >> 8, second & 0xFF]) + stage2)
        assert pc.byte(2.0) == xor(stage2)
        assert pc.mail(b"\x0d") == bytes([0x0E, 1, 0, target])
    else:
        rate = LOADER_PC_RATE[freq]
        if rate:
            pc.set_rate(rate)
        assert pc.mail(b"\x0d") == bytes([0x0E, 1, 0, target])
        assert pc.mail(b"\x17" + struct.pack("<I", 115200)) == b"\x18\x01"
        time.sleep(0.02)
        pc.set_rate(int(115200 * 240 / 207.36) if freq == 2 else 115200)
        assert pc.mail(b"\x0d") == bytes([0x0E, 1, 0, target])
    assert [e["len"] for e in c.of("boot_soh")] == [first]


@pytest.mark.parametrize("faults, length, replies, chk_ok", [
    (Faults(), 3884, [ACK], True),
    (Faults(), 3883, [0x15], None),         # a block of the wrong length is refused at once
    (Faults(wrong_ack=2), 3884, [0x15, 0x15, ACK], True),
    (Faults(wrong_chk=1), 3884, [ACK], False),
])
def test_boot_rom_handshake_faults(chips, faults, length, replies, chk_ok):
    c = chips(5, 0, 9600, faults=faults)
    pc = c.pc
    for want in replies:
        assert pc.wait_for(STX, 1.0)
        pc.link.send(bytes([SOH, length & 0xFF, length >> 8]))
        assert pc.byte() == want
    if chk_ok is None:
        return
    block = image(length, 1)
    pc.link.send(block)
    chk = pc.byte(2.0)
    assert (chk == xor(block)) == chk_ok
    if chk_ok:
        pc.link.send(bytes([ACK]))
        assert pc.mail(b"\x0d") is not None
    else:
        # No ACK from the PC: the boot ROM starts over and announces itself again.
        assert pc.wait_for(STX, 1.0)


def test_silent_boot_rom_and_silence_after_an_attempt(chips):
    c = chips(5, 0, 9600, faults=Faults(no_stx=True))
    assert c.pc.byte(0.3) is None
    c2 = chips(5, 0, 9600, faults=Faults(wrong_ack=1, stx_stop_after=1))
    assert c2.pc.wait_for(STX)
    c2.pc.link.send(bytes([SOH, 3884 & 0xFF, 3884 >> 8]))
    assert c2.pc.byte() == 0x15
    assert c2.pc.byte(0.3) is None


@pytest.mark.parametrize("faults, syncs_unanswered, length, chk_ok", [
    (Faults(), 0, 6944, True),
    (Faults(preloader_ignore_01=2), 2, 6944, True),
    (Faults(), 0, 6943, False),                    # not the flash loader this type takes
    (Faults(preloader_bad_chk=True), 0, 6944, False),
])
def test_preloader_handshake(chips, faults, syncs_unanswered, length, chk_ok):
    c = chips(12, 0, 9600, faults=faults)
    pc = c.pc
    assert pc.boot_rom(image(1749, 0)) is not None
    for _ in range(syncs_unanswered):
        pc.link.send(b"\x01")
        assert pc.byte(0.1) is None
    pc.link.send(b"\x01")
    assert pc.byte() == 0x02
    pc.link.send(bytes([8, 8, 8]))  # 115200
    time.sleep(0.05)
    pc.set_rate(115200)
    pc.link.send(b"\x03")
    assert pc.byte() == 0x04
    block = image(length, 9)
    pc.link.send(bytes([length >> 8, length & 0xFF]) + block)
    assert (pc.byte(2.0) == xor(block)) == chk_ok
    assert (pc.mail(b"\x0d", timeout=0.3) is not None) == chk_ok


def loader_chip(chips, **kwargs):
    """A type 5 chip at 10.368 MHz brought straight to its flash loader (at 9600)."""
    c = chips(5, 0, 9600, **kwargs)
    block = image(3884, 0)
    assert c.pc.boot_rom(block) == xor(block)
    return c


@pytest.mark.parametrize("spec, request_, reply", [
    ("WRITE_MEM16_REQ:silent", "write", None),
    ("READ_SW_VERSION_REQ:wrong-prim", "version", b"\x10\x01\x00\x05"),
    ("WRITE_MEM16_REQ:status", "write", b"\x0a" + struct.pack("<IH", 0x20000, 1) + b"\x00"),
    ("WRITE_CONFIG_REQ:status", "config", b"\x10\x00"),
    ("READ_MEM16_REQ:data", "read", b"\x04" + struct.pack("<IH", 0x20000, 1) + b"\x00\xff"),
    ("ANY:crc", "version", None),  # arrives whole, with a wrong CRC (checked below)
])
def test_mail_faults_change_the_confirmation(chips, spec, request_, reply):
    c = loader_chip(chips, faults=Faults(mail_faults=[spec]))
    requests = {"write": write16(0x20000, 0x1234), "version": b"\x0d",
                "config": b"\x0f" + bytes(13), "read": read16(0x20000)}
    if spec.endswith(":crc"):
        c.link.send(frame(requests[request_]))
        raw = c.pc.link.receive(0.5)
        assert raw[:3] == b"\x46\x04\x00" and raw[3:7] == b"\x0e\x01\x00\x05"
        assert raw[7:] != frame(b"\x0e\x01\x00\x05")[7:]
    else:
        assert c.pc.mail(requests[request_], timeout=0.3) == reply
    # Only the first matching request is hit; the next one is answered right.
    assert c.pc.mail(b"\x0d") == b"\x0e\x01\x00\x05"
    if request_ == "write":
        # A fault only changes the answer: the write itself was carried out.
        assert c.pc.mail(read16(0x20000))[7:] == b"\x34\x12"


def write16(addr, value):
    return b"\x09" + struct.pack("<IHH", addr, 1, value)


def read16(addr, count=1):
    return b"\x03" + struct.pack("<IH", addr, count)


@pytest.mark.parametrize("gap_ms", [40, 120])
def test_split_confirmation_arrives_in_pieces_with_the_gap(chips, gap_ms):
    c = loader_chip(chips, faults=Faults(mail_faults=[f"READ_SW_VERSION_REQ:split,ms={gap_ms},pieces=2"]))
    c.link.send(frame(b"\x0d"))
    arrivals = []
    end = time.monotonic() + 1.0
    while time.monotonic() < end and sum(len(a[1]) for a in arrivals) < 7:
        data = c.link.receive(0.01)
        if data:
            arrivals.append((time.monotonic(), data))
    assert b"".join(a[1] for a in arrivals) == frame(b"\x0e\x01\x00\x05")
    assert len(arrivals) == 2
    assert abs((arrivals[1][0] - arrivals[0][0]) * 1000 - gap_ms) < 30


def test_hangup_drops_the_line_and_stops(chips):
    c = loader_chip(chips, faults=Faults(mail_faults=["PROG_FLASH_REQ:hangup,after=1"]))
    c.pc.mail(b"\x0f" + struct.pack("<IIIB", 0xAAAA, 0x5554, 0x01000000, 1))
    prog = b"\x11" + struct.pack("<IH", 0x01000000, 1) + b"\x00\x00"
    assert c.pc.mail(prog)[7] == 1
    assert c.pc.mail(prog, timeout=0.3) is None
    c.thread.join(1)
    assert c.link.closed and not c.thread.is_alive()


def test_reset_boots_again_and_memory_stays(chips):
    c = loader_chip(chips, memories=[make_memory("ram@0x20000:0x1000", 5, lambda **f: None)])
    assert c.pc.mail(write16(0x20010, 0xBEEF))[7] == 1
    assert c.pc.mail(b"\x19" + struct.pack("<IH", 0xFF5004, 0x0080)) == b"\x1a\x01"
    block = image(3884, 0)
    assert c.pc.boot_rom(block) == xor(block)
    assert c.pc.mail(read16(0x20010)) [7:] == b"\xef\xbe"
    assert [e["how"] for e in c.of("leave")] == ["sw_reset"]


def test_power_off_reset_needs_bit_0_cleared(chips):
    c = loader_chip(chips)
    assert c.pc.mail(b"\x03" + struct.pack("<IH", 0xFF4812, 1))[7:] == b"\x03\x00"
    assert c.pc.mail(b"\x19" + struct.pack("<IH", 0xFF4812, 0x0003)) == b"\x1a\x01"
    assert c.of("leave") == []
    assert c.pc.mail(b"\x19" + struct.pack("<IH", 0xFF4812, 0x0002)) == b"\x1a\x01"
    assert c.pc.wait_for(STX)
    assert [e["how"] for e in c.of("leave")] == ["power_off"]


# --- memory models --------------------------------------------------------------------

def record_to(events):
    return lambda **f: events.append(f)


def sc14480():
    events = []
    m = make_memory("sc14480", 4, record_to(events))
    return MemoryMap([m]), m, events


def wait_ctrl(mem, bit, limit=1.0):
    end = time.monotonic() + limit
    while mem.read16(0xFF7400) & bit:
        assert time.monotonic() < end, f"bit {bit:#x} stays set"
    return True


def internal_erase(mem, addr, mode, unlock):
    """The documented erase sequence; `unlock` is the pair of unlock addresses used."""
    mem.write(0xFF7400, struct.pack("<H", mode), 2)
    mem.write(unlock[0], struct.pack("<I", 0xAAAAAAAA), 4)
    wait_ctrl(mem, 0x20)
    mem.write(unlock[1], struct.pack("<I", 0x55555555), 4)
    wait_ctrl(mem, 0x20)
    mem.write(addr, struct.pack("<I", 0xFFFFFFFF), 4)
    wait_ctrl(mem, 0x20)
    wait_ctrl(mem, 0x100)
    mem.write(0xFF7400, b"\x00\x00", 2)


U1, U2, U3 = (0x0F5554, 0x0FAAA8), (0x135554, 0x13AAA8), (0x175554, 0x17AAA8)


@pytest.mark.parametrize("addr, mode, unlock, erased", [
    (0x100400, 0x0A, U1, (0x100400, 0x400)),   # 1 KiB sector in the low block
    (0x140000, 0x06, U2, (0x140000, 0x400)),
    (0x171000, 0x06, U3, (0x171000, 0x200)),   # the top block has 512-byte sectors
    (0x0F0000, 0x0B, U1, (0x0F0000, 0x40000)),  # whole block
    (0x170000, 0x07, U3, (0x170000, 0x40000)),
    (0x100400, 0x0A, U2, None),                # unlock of another block
    (0x100400, 0x06, U1, None),                # mode selects the upper blocks
    (0x140000, 0x0A, U2, None),
])
def test_internal_flash_erase_sequence(addr, mode, unlock, erased):
    mem, m, events = sc14480()
    m.load(m.base, bytes(m.size))
    internal_erase(mem, addr, mode, unlock)
    ff = [i for i, b in enumerate(m.data) if b == 0xFF]
    if erased is None:
        assert ff == []
        assert any(e["event"] == "flash_error" for e in events)
    else:
        start, length = erased
        assert ff == list(range(start - m.base, start - m.base + length))


def test_internal_flash_refuses_writes_while_busy_and_programs_only_in_mode():
    mem, m, events = sc14480()
    mem.write(0xFF7400, struct.pack("<H", 0x0A), 2)
    mem.write(U1[0], struct.pack("<I", 0xAAAAAAAA), 4)
    assert mem.read16(0xFF7400) & 0x20
    mem.write(U1[1], struct.pack("<I", 0x55555555), 4)  # too early: the flash is busy
    assert events[-1]["event"] == "flash_error" and "busy" in events[-1]["reason"]
    wait_ctrl(mem, 0x20)
    mem.write(0xFF7400, b"\x00\x00", 2)
    config = dict(config=0, offset=m.base, first=0xAAAA, second=0x5554)
    m.program(0x100000, b"\x12\x34", config)           # mode 0: nothing happens
    assert m.data[0x10000:0x10002] == b"\xff\xff"
    mem.write(0xFF7400, struct.pack("<H", 0x0D), 2)
    assert m.program(0x100000, b"\x12\x34", config).ok
    assert m.program(0x100000, b"\xf0\xff", config).unerased  # bits would have to rise
    assert m.data[0x10000:0x10002] == b"\x10\x34"       # programming only clears bits


def test_internal_flash_info_block():
    mem, m, events = sc14480()
    m.info[:] = bytes(m.INFO_SIZE)
    internal_erase(mem, 0x0F0000, 0x8A, U1)
    assert m.info == bytes([0xFF]) * m.INFO_SIZE
    assert [e["how"] for e in events if e["event"] == "erase"] == ["info"]
    mem.write(0xFF7400, struct.pack("<H", 0x89), 2)
    mem.write(0x0F0004, struct.pack("<I", 0x5070), 4)
    assert mem.read16(0xFF7400) & 0x10
    wait_ctrl(mem, 0x10)
    mem.write(0x0F000C, struct.pack("<I", 0x1000), 4)
    wait_ctrl(mem, 0x100)
    assert mem.read(0x0F0004, 4) == struct.pack("<I", 0x5070)  # mode still selects the info block
    mem.write(0xFF7400, b"\x00\x00", 2)
    assert mem.read(0x0F0004, 4) == b"\xff" * 4                   # the main array again
    assert m.info[4:16] == struct.pack("<III", 0x5070, 0xFFFFFFFF, 0x1000)


def test_internal_flash_takes_the_documented_program_sequence_by_mail(chips):
    events = []
    flash = make_memory("sc14480", 4, record_to(events))
    pc = loader_chip(chips, memories=[flash]).pc

    def w16(addr, value):
        assert pc.mail(write16(addr, value))[7] == 1

    def w32(addr, value):
        assert pc.mail(b"\x0b" + struct.pack("<IHI", addr, 1, value))[7] == 1

    def wait(bit):
        end = time.monotonic() + 2
        while struct.unpack("<H", pc.mail(read16(0xFF7400))[7:9])[0] & bit:
            assert time.monotonic() < end

    def erase(addr, mode, unlock):
        w16(0xFF7400, mode)
        for a, v in ((unlock[0], 0xAAAAAAAA), (unlock[1], 0x55555555), (addr, 0xFFFFFFFF)):
            w32(a, v)
            wait(0x20)
        wait(0x100)
        w16(0xFF7400, 0)

    assert pc.mail(b"\x0f" + struct.pack("<IIIB", 0xAAAA, 0x5554, 0x171000, 0)) == b"\x10\x01"
    flash.load(0x171000, bytes(0x400))
    erase(0x171000, 0x06, U3)
    erase(0x171200, 0x06, U3)
    erase(0x171000, 0x46, U3)  # info block, base above 0x130000
    w16(0xFF7400, 0x000D)
    data = image(0x400, 3)
    assert pc.mail(b"\x11" + struct.pack("<IH", 0x171000, 0x200) + data)[7] == 1
    wait(0x100)
    w16(0xFF7400, 0)
    w16(0xFF7400, 0x0089)
    w32(0x0F0004, 0x00005070)
    for addr, value in ((0x0F0008, 0x00005373), (0x0F000C, 0x171000 >> 8)):
        wait(0x10)
        w32(addr, value)
    wait(0x10)
    wait(0x100)
    w16(0xFF7400, 0)
    crc = pc.mail(b"\x13" + struct.pack("<II", 0x171000, 0x400))
    assert struct.unpack("<I", crc[9:13])[0] == zlib.crc32(data)
    assert flash.info[4:16] == struct.pack("<III", 0x5070, 0x5373, 0x1710)
    assert [e for e in events if e["event"] == "flash_error"] == []


def test_stuck_busy_bit_never_clears():
    m = make_memory("sc14480", 4, lambda **f: None, busy_stuck=0x20)
    mem = MemoryMap([m])
    assert mem.read16(0xFF7400) & 0x20
    time.sleep(0.01)
    assert mem.read16(0xFF7400) & 0x20


def bus16(mem, addr, value):
    mem.write(addr, struct.pack("<H", value), 2)


def cfi_query(mem, b, second_try):
    if second_try:
        bus16(mem, b, 0xF0)
        bus16(mem, b + 0xAA, 0x98)
    else:
        bus16(mem, b + 0xAAAA, 0xAA)
        bus16(mem, b + 0x5554, 0x55)
        bus16(mem, b + 0xAAAA, 0x98)
    return [mem.read16(b + a) for a in (0x20, 0x22, 0x24)]


QRY = [0x51, 0x52, 0x59]


@pytest.mark.parametrize("kind, offset, ids, first, second", [
    ("cfi", 0, (0xC2, 0x2249), True, True),
    ("cfi", 0x10000, (0xC2, 0x2249), True, True),      # queried at an image start inside the flash
    ("cfi-retry", 0, (0x20, 0x22C4), False, True),
    ("cfi-retry", 0x8000, (0x20, 0x22C4), False, True),
    ("cfi-none", 0, (0x89, 0x8891), False, False),
    ("sst-2m", 0, (0xBF, 0x234E), True, True),
])
def test_parallel_flash_identification(kind, offset, ids, first, second):
    m = make_memory(kind, 5, lambda **f: None)
    mem = MemoryMap([m])
    b = m.base + offset
    bus16(mem, b + 0xAAAA, 0xAA)
    bus16(mem, b + 0x5554, 0x55)
    bus16(mem, b + 0xAAAA, 0x90)
    assert (mem.read16(b), mem.read16(b + 2)) == ids
    bus16(mem, b, 0xF0)
    assert (cfi_query(mem, b, False) == QRY) == first
    assert (cfi_query(mem, b, True) == QRY) == second
    bus16(mem, b, 0xF0)
    assert mem.read16(b + 0x20) == 0xFFFF  # back to the array


@pytest.mark.parametrize("kind, size_code, regions", [
    ("cfi", 0x15, [(8, 0x2000), (31, 0x10000)]),
    ("cfi-uniform", 0x14, [(256, 0x1000)]),
    ("cfi-noregions", 0x14, []),
])
def test_cfi_geometry_reads_back_by_the_documented_formula(kind, size_code, regions):
    m = make_memory(kind, 9, lambda **f: None)
    mem = MemoryMap([m])
    b = m.base
    assert cfi_query(mem, b, False) == QRY
    cfi = {k: mem.read16(b + 2 * k) & 0xFF for k in range(0x13, 0x2D)}
    assert cfi[0x27] == size_code
    got = []
    for r in range(cfi[0x2C]):
        b0, b1, b2, b3 = (mem.read16(b + 0x5A + 8 * r + 2 * i) & 0xFF for i in range(4))
        got.append(((b1 * 256 + b0) + 1, (b3 * 256 + b2) * 256))
    assert got == regions
    assert cfi[0x13] | cfi[0x14] << 8 == 0x0002


PCONFIG = dict(config=1, offset=0x01000000, first=0xAAAA, second=0x5554)


@pytest.mark.parametrize("kind, addr, command, erased", [
    ("cfi", 0x01003000, 0x30, (0x01002000, 0x2000)),   # 8 KiB boot sector holding the address
    ("cfi", 0x01012345, 0x50, (0x01010000, 0x10000)),
    ("cfi", 0x01012345, 0x10, (0x01000000, 0x200000)),
    ("sst-1m", 0x01012345, 0x30, (0x01012000, 0x1000)),
    ("sst-1m", 0x01012345, 0x50, (0x01010000, 0x10000)),
    ("sst-1m", 0x01012345, 0x00, None),                 # chip erase command 0 is refused
    ("qspi", 0x60001234, 0x30, (0x60001000, 0x1000)),
    ("qspi", 0x60001234, 0x10, (0x60000000, 0x100000)),
    ("qspi", 0x60001234, 0x20, None),
])
def test_flash_erase_units(kind, addr, command, erased):
    m = make_memory(kind, 12 if kind == "qspi" else 5, lambda **f: None)
    m.load(m.base, bytes(m.size))
    config = dict(config=3, offset=0x60000000, first=0, second=0) if kind == "qspi" else PCONFIG
    res = m.erase(addr, command, config)
    ff = [i for i, b in enumerate(m.data) if b == 0xFF]
    if erased is None:
        assert not res.ok and ff == []
    else:
        assert res.ok
        assert (ff[0] + m.base, len(ff)) == erased and ff[-1] - ff[0] + 1 == len(ff)


@pytest.mark.parametrize("kind, config, ok", [
    ("cfi", PCONFIG, True),
    ("cfi", None, False),                                           # no WRITE_CONFIG_REQ
    ("cfi", dict(PCONFIG, config=3), False),
    ("cfi", dict(PCONFIG, first=0x5554, second=0xAAAA), False),     # unlock words swapped
    ("qspi", dict(config=3, offset=0x60000000, first=0, second=0), True),
    ("qspi", dict(config=3, offset=0x000F0000, first=0, second=0), False),
    # a flash addressed by offset from 0 while the loader is told where it is mapped
    ("qspi@0:0x10000", dict(config=3, offset=0x60000000, first=0, second=0), False),
    ("qspi-mapped", dict(config=3, offset=0x60000000, first=0, second=0), True),
])
def test_programming_needs_the_right_configuration(kind, config, ok):
    if kind == "qspi-mapped":
        m = QspiFlash(0, 0x10000, lambda **f: None, mapped_at=0x60000000)
    else:
        m = make_memory(kind, 12 if kind.startswith("qspi") else 5, lambda **f: None)
    addr = m.base + 0x100
    assert m.program(addr, b"\x00\x11", config).ok == ok
    assert m.read(addr, 2) == (b"\x00\x11" if ok else b"\xff\xff")


def test_program_over_unerased_flash_gives_the_and_and_a_crc_mismatch(chips):
    c = loader_chip(chips, memories=[make_memory("cfi-uniform", 5, lambda **f: None)])
    pc = c.pc
    assert pc.mail(b"\x0f" + struct.pack("<IIIB", 0xAAAA, 0x5554, 0x01000000, 1)) == b"\x10\x01"
    words = bytes(range(256)) * 8
    prog = b"\x11" + struct.pack("<IH", 0x01000000, 1024) + words
    assert pc.mail(prog)[7] == 1
    crc = pc.mail(b"\x13" + struct.pack("<II", 0x01000000, 2048))
    assert struct.unpack("<I", crc[9:13])[0] == zlib.crc32(words)
    other = bytes(reversed(words))
    assert pc.mail(b"\x11" + struct.pack("<IH", 0x01000000, 1024) + other)[7] == 1
    crc = pc.mail(b"\x13" + struct.pack("<II", 0x01000000, 2048))
    assert struct.unpack("<I", crc[9:13])[0] == zlib.crc32(bytes(a & b for a, b in zip(words, other)))
    assert [e["unerased"] for e in c.of("program")] == [False, True]
    assert pc.mail(b"\x15" + struct.pack("<IH", 0x01000000, 0x30)) == b"\x16" + struct.pack("<I", 0x01000000) + b"\x01"
    assert pc.mail(read16(0x01000000, 4))[7:] == b"\xff" * 8


def test_fill_counts_bytes_and_proprietary_data_only_on_qspi(chips):
    ram = make_memory("ram@0x20000:0x1000", 5, lambda **f: None)
    c = loader_chip(chips, memories=[ram])
    assert c.pc.mail(b"\x1d" + struct.pack("<IHH", 0x20000, 5, 0xA55A))[7] == 1
    assert ram.data[:6] == bytes([0x5A, 0xA5, 0x5A, 0xA5, 0x5A, 0x00])
    assert c.pc.mail(b"\x1f\x00", timeout=0.3) is None
    q = loader_chip(chips, memories=[make_memory("qspi@0x60000000:0x200000", 5, lambda **f: None)])
    info = q.pc.mail(b"\x1f\x00")
    assert info[:2] == b"\x20\x00" and struct.unpack("<II", info[7:15]) == (0x200000, 0x1000)


# --- the command line over a real pty --------------------------------------------------

def read_some(fd, timeout):
    end = time.monotonic() + timeout
    out = b""
    while time.monotonic() < end and len(out) < 3:
        try:
            out += os.read(fd, 64)
        except BlockingIOError:
            time.sleep(0.01)
    return out


def client_sees_hangup(fd):
    try:
        return os.read(fd, 64) == b""
    except OSError:
        return True


@pytest.mark.parametrize("ending", [signal.SIGTERM, signal.SIGUSR1])
def test_cli_links_the_port_judges_the_rate_and_dumps_at_exit(tmp_path, ending):
    env = dict(os.environ, PYTHONPATH=os.environ.get("REPO_ROOT", os.getcwd()))
    proc = subprocess.Popen(
        [sys.executable, "-m", "sim.vchip", "--type", "5", "--freq", "1", "--flash", "ram@0x20000:0x100",
         "--com-dir", str(tmp_path), "--com", "3", "--record", str(tmp_path / "rec.jsonl"),
         "--dump-flash", str(tmp_path / "dump.bin"), "--max-seconds", "20"],
        stdout=subprocess.PIPE, env=env, text=True)
    try:
        path = proc.stdout.readline().strip()
        assert os.path.realpath(tmp_path / "COM3") == os.path.realpath(path)
        fd = os.open(tmp_path / "COM3", os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            tty.setraw(fd)
            set_rate(fd, 9600)
            termios.tcflush(fd, termios.TCIFLUSH)
            wrong = read_some(fd, 0.5)
            set_rate(fd, 19200)
            time.sleep(0.05)
            termios.tcflush(fd, termios.TCIFLUSH)
            right = read_some(fd, 0.5)
            proc.send_signal(ending)
            assert proc.wait(5) == 0
            # Either way the line is gone for the client (SIGUSR1 drops it mid-run, an unplug).
            assert client_sees_hangup(fd)
        finally:
            os.close(fd)
        assert wrong and STX not in wrong
        assert right and set(right) == {STX}
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert (tmp_path / "dump.bin").read_bytes() == bytes(0x100)
    assert "garbled" in (tmp_path / "rec.jsonl").read_text()


def test_pace_holds_an_answer_until_both_mails_crossed_the_wire(chips):
    c = chips(5, 0, 9600, pace=True, check_lengths=False)
    block = image(10, 0)
    assert c.pc.boot_rom(block) == xor(block)
    request = b"\x01" + struct.pack("<IH", 0xFFFBF8, 200)
    started = time.monotonic()
    reply = c.pc.mail(request, timeout=2.0)
    elapsed = time.monotonic() - started
    assert reply is not None and len(reply) == 207
    wire = (len(request) + 5 + len(reply) + 5) * 10 / 9600
    assert elapsed >= wire


def test_memory_map_splits_accesses_at_model_edges():
    events = []
    ram = make_memory("ram@0x1000:0x10", 5, record_to(events))
    flash = make_memory("sc14480", 4, record_to(events))
    mem = MemoryMap([ram, flash], {0x1010: 0x77})
    assert mem.read(0x100E, 4) == b"\x00\x00\x77\x00"
    mem.write(0x100E, b"\x01\x02\x03\x04", 1)        # runs past the RAM's end
    assert len(ram.data) == 0x10 and ram.data[-2:] == b"\x01\x02"
    assert mem.read(0x1010, 2) == b"\x03\x04"
    mem.write(0xFF73FE, b"\x11\x22\x0d\x00", 2)      # the store ends in the control register
    assert mem.read(0xFF73FE, 4) == b"\x11\x22\x0d\x00"
    assert [e["value"] for e in events if e["event"] == "flash_ctrl"] == [0x0D]


def test_station_starts_chips_on_their_own_links_with_their_own_faults(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.environ.get("REPO_ROOT", os.getcwd()))
    proc = subprocess.Popen(
        [sys.executable, "-m", "sim.vchip", "--type", "5", "--freq", "1", "--flash", "ram@0x20000:0x100",
         "--count", "3", "--com-dir", str(tmp_path), "--com", "4", "--record", str(tmp_path / "rec.jsonl"),
         "--dump-flash", str(tmp_path / "dump.bin"), "--fault-on", "5:no-stx", "--max-seconds", "20"],
        stdout=subprocess.PIPE, env=env, text=True)
    try:
        paths = [proc.stdout.readline().strip() for _ in range(3)]
        assert len(set(paths)) == 3
        heard = {}
        for com, path in zip((4, 5, 6), paths):
            assert os.path.realpath(tmp_path / f"COM{com}") == os.path.realpath(path)
            fd = os.open(tmp_path / f"COM{com}", os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                tty.setraw(fd)
                set_rate(fd, 19200)
                time.sleep(0.05)
                termios.tcflush(fd, termios.TCIFLUSH)
                heard[com] = read_some(fd, 0.5)
            finally:
                os.close(fd)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    # Only COM5 carries the fault: its boot ROM stays silent, the others announce themselves.
    assert set(heard[4]) == {STX} and set(heard[6]) == {STX} and heard[5] == b""
    for com in (4, 5, 6):
        assert not (tmp_path / f"COM{com}").exists()  # each chip takes its link away
        assert (tmp_path / f"dump_COM{com}.bin").read_bytes() == bytes(0x100)
        start = json.loads((tmp_path / f"rec_COM{com}.jsonl").read_text().splitlines()[0])
        assert start["event"] == "start" and start["link"].endswith(f"COM{com}")


@pytest.mark.parametrize("args, message", [
    (["--count", "2", "--fault-on", "9:no-stx"], "COM9 is not one of"),  # outside the station
    (["--count", "2", "--fault-on", "4:pace"], "bad --fault-on"),  # not a fault option
    (["--count", "2", "--fault-on", "4:mail-fault=PROG_FLASH_REQ:bogus"], "bad mail fault"),
    (["--count", "0"], "--count wants 1 or more"),
])
def test_station_refuses_bad_arguments_before_starting_a_chip(tmp_path, args, message):
    env = dict(os.environ, PYTHONPATH=os.environ.get("REPO_ROOT", os.getcwd()))
    p = subprocess.run([sys.executable, "-m", "sim.vchip", "--type", "5", "--freq", "1",
                        "--com-dir", str(tmp_path), "--com", "4", *args],
                       capture_output=True, env=env, text=True, timeout=30)
    assert p.returncode == 2 and message in p.stderr
    assert p.stdout == "" and list(tmp_path.iterdir()) == []


def fill_and_leave(path, rate, send=b"", settle=1.5):
    """A client that sets the rate, sends `send`, never reads and closes the port after
    `settle` seconds: what it leaves unread fills the line until the device's writes wait."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        tty.setraw(fd)
        set_rate(fd, rate)
        view = memoryview(send)
        while view:
            try:
                view = view[os.write(fd, view):]
            except BlockingIOError:
                time.sleep(0.01)
        time.sleep(settle)
    finally:
        os.close(fd)


@pytest.mark.parametrize("ending", ["bound", "sigterm"])
def test_a_chattering_chip_ends_by_its_bound_and_sigterm_after_a_client_left(tmp_path, ending):
    # 921600 fills the pty's buffers (some 70 KB) within a second once the client stops
    # reading; the chip's write then waits for a reader that never comes.
    env = dict(os.environ, PYTHONPATH=os.environ.get("REPO_ROOT", os.getcwd()))
    bound = 4.0 if ending == "bound" else 60.0
    proc = subprocess.Popen(
        [sys.executable, "-m", "sim.vchip", "--type", "5", "--freq", "0", "--chatter", "921600",
         "--record", str(tmp_path / "rec.jsonl"), "--max-seconds", str(bound)],
        stdout=subprocess.PIPE, env=env, text=True)
    try:
        started = time.monotonic()
        fill_and_leave(proc.stdout.readline().strip(), 921600)
        if ending == "sigterm":
            proc.send_signal(signal.SIGTERM)
        assert proc.wait(bound + 5) == 0
        assert time.monotonic() - started < bound + 5
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    events = [json.loads(line)["event"] for line in (tmp_path / "rec.jsonl").read_text().splitlines()]
    assert events[-1] == "stop"
