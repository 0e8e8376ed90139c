"""The chip's mask-ROM UART boot and the preloader that the first-stage image runs."""

import time
import zlib

from sim.vchip.uart import HungUp

STX = 0x02
SOH = 0x01
ACK = 0x06
NAK = 0x15

TYPE_NAMES = {
    4: "SC14480_BMC",
    5: "SC14450_EXT_FLASH_BMC",
    6: "SC14441_EXT_QSPI_FLASH_BMC",
    9: "SC14452_EXT_FLASH_BMC",
    11: "SC14MIPS_QSPI_FLASH_BMC",
    12: "DA14195QSPI_FLASH_BMC",
    13: "DA14495QSPI_FLASH_BMC",
}

# Lengths of the code blocks each chip expects: first stage by crystal index (None: no
# block exists for that crystal), and the flash loader that its preloader takes.
FIRST_STAGE_LEN = {
    4: {0: 872, 1: 876},
    5: {i: 3884 for i in range(5)},
    6: {0: 780, 3: 780, 1: 784, 2: 784},
    9: {i: 4020 for i in range(5)},
    11: {i: 11627 for i in range(5)},
    12: {i: 1749 for i in range(5)},
    13: {i: 1757 for i in range(5)},
}
SECOND_STAGE_LEN = {4: 3340, 6: 6597, 12: 6944, 13: 6944}

BOOT_BASE_BAUD = {11: 115200}
DEFAULT_BOOT_BASE_BAUD = 9600

# The UART clock follows the crystal: factor on the nominal rate, per crystal index.
BOOT_FACTOR = {0: 1.0, 1: 2.0, 2: 2 * 240 / 207.36, 3: 120 / 103.68, 4: 2 * 260 / 207.36}
PRELOADER_FACTOR = {0: 1.0, 1: 1.0, 2: 240 / 207.36, 3: 120 / 103.68, 4: 260 / 207.36}

BAUD_CODES = {5: 9600, 6: 19200, 7: 57600, 8: 115200, 9: 230400, 10: 460800, 11: 921600, 12: 1843200}

STX_INTERVAL_S = 0.03
STX_BACKLOG_MAX = 8  # do not pile up STX bytes while nobody reads the line
LENGTH_GAP_S = 0.1
IMAGE_GAP_S = 1.0
ACK_WAIT_S = 0.3
PRELOADER_GAP_S = 2.0


def scaled(rate, factor):
    return int(rate * factor)


def boot_rate(target, freq):
    return scaled(BOOT_BASE_BAUD.get(target, DEFAULT_BOOT_BASE_BAUD), BOOT_FACTOR[freq])


def preloader_start_rate(target, freq):
    """The rate the preloader runs at before its baud switch."""
    if target == 4:
        return 9600
    if target == 6:
        return {0: 9600, 1: 9600, 2: 11111, 3: 11111}.get(freq, boot_rate(target, freq))
    return boot_rate(target, freq)


def loader_start_rate(target, freq):
    """The rate a flash loader started straight from the boot ROM runs at (types 5, 9, 11)."""
    if freq == 1:
        return 9600
    if freq in (2, 3):
        return 11111
    return boot_rate(target, freq)


def xor_check(data):
    chk = 0
    for b in data:
        chk ^= b
    return chk


class BootRom:
    """Sends STX at the boot rate until a block arrives: SOH, length (low byte first),
    ACK, the block, its XOR check byte back, and the PC's final ACK starts the block."""

    def __init__(self, uart, record, faults, expected_len, send_stx=True):
        self.uart = uart
        self.record = record
        self.faults = faults
        self.expected_len = expected_len
        self.send_stx = send_stx and not faults.no_stx
        self.handshakes = 0
        self.images = 0

    def _silent(self):
        stop = self.faults.stx_stop_after
        return not self.send_stx or (stop is not None and self.handshakes >= stop)

    def run(self):
        """Returns the accepted block."""
        uart = self.uart
        next_stx = 0.0
        while True:
            b = uart.read_byte(STX_INTERVAL_S / 3)
            if b is None:
                now = time.monotonic()
                if not self._silent() and now >= next_stx and uart.pc_backlog() < STX_BACKLOG_MAX:
                    uart.write(bytes([self.faults.stx_byte]))
                    next_stx = now + STX_INTERVAL_S
                continue
            if b != SOH:
                self.record(event="boot_stray", byte=b)
                continue
            image = self._handshake()
            if image is not None:
                return image

    def _handshake(self):
        uart = self.uart
        lo = uart.read_byte(LENGTH_GAP_S)
        hi = uart.read_byte(LENGTH_GAP_S) if lo is not None else None
        if hi is None:
            self.record(event="boot_length_timeout")
            return None
        length = lo | hi << 8
        self.handshakes += 1
        if self.handshakes <= self.faults.wrong_ack:
            reply = NAK
        elif self.expected_len is not None and length != self.expected_len:
            reply = NAK
        else:
            reply = ACK
        self.record(event="boot_soh", len=length, expected=self.expected_len, reply=reply,
                    pc_rate=uart.link.baud(), rate=uart.rate)
        uart.write(bytes([reply]))
        if reply != ACK:
            return None
        image = uart.read_exact(length, IMAGE_GAP_S)
        if image is None:
            self.record(event="boot_image_timeout", len=length)
            return None
        self.images += 1
        if self.faults.boot_hangup:
            self.record(event="hangup")
            uart.link.hang_up()
            raise HungUp()
        chk = xor_check(image)
        sent = chk ^ 0xFF if self.images <= self.faults.wrong_chk else chk
        self.record(event="boot_image", len=length, xor=chk, sent=sent, crc32=zlib.crc32(image))
        uart.write(bytes([sent]))
        b = uart.read_byte(ACK_WAIT_S)
        self.record(event="boot_ack", byte=b)
        if b != ACK or sent != chk:
            return None
        return image


class Preloader:
    """The first-stage code of types 4, 6, 12 and 13: 0x01/0x02, three baud codes, 0x03/0x04
    at the new rate, the flash loader's length high byte first, its block, the check byte."""

    def __init__(self, uart, record, faults, expected_len, freq):
        self.uart = uart
        self.record = record
        self.faults = faults
        self.expected_len = expected_len
        self.freq = freq
        self.syncs = 0
        self.acks = 0

    def run(self):
        """Returns the accepted flash loader block; the UART is then at the final rate."""
        while True:
            if self._sync() and self._baud_codes() and self._second_sync():
                image = self._image()
                if image is not None:
                    return image

    def _sync(self):
        while True:
            b = self.uart.read_byte(None)
            if b != 0x01:
                self.record(event="pre_stray", byte=b)
                continue
            self.syncs += 1
            if self.syncs <= self.faults.preloader_ignore_01:
                self.record(event="pre_sync_ignored")
                continue
            self.record(event="pre_sync", rate=self.uart.rate)
            self.uart.write(b"\x02")
            return True

    def _baud_codes(self):
        codes = []
        while len(codes) < 3:
            b = self.uart.read_byte(PRELOADER_GAP_S)
            if b is None:
                self.record(event="pre_code_timeout", codes=codes)
                return False
            if b == 0x01:
                # Another sync byte (the PC missed our 0x02, or it has no code for its rate).
                self.uart.write(b"\x02")
                codes = []
                continue
            codes.append(b)
        if codes[0] != codes[1] or codes[1] != codes[2] or codes[0] not in BAUD_CODES:
            self.record(event="pre_bad_codes", codes=codes)
            return False
        rate = scaled(BAUD_CODES[codes[0]], PRELOADER_FACTOR[self.freq])
        self.record(event="pre_baud", code=codes[0], baud=BAUD_CODES[codes[0]], rate=rate)
        self.uart.rate = rate
        self.uart.drop_input()
        return True

    def _second_sync(self):
        while True:
            b = self.uart.read_byte(PRELOADER_GAP_S * 5)
            if b is None:
                self.record(event="pre_03_timeout")
                return False
            if b != 0x03:
                continue
            self.acks += 1
            if self.acks <= self.faults.preloader_ignore_03:
                self.record(event="pre_03_ignored")
                continue
            self.record(event="pre_03", rate=self.uart.rate)
            self.uart.write(b"\x04")
            return True

    def _image(self):
        head = self.uart.read_exact(2, PRELOADER_GAP_S)
        if head is None:
            self.record(event="pre_length_timeout")
            return None
        length = head[0] << 8 | head[1]
        image = self.uart.read_exact(length, IMAGE_GAP_S)
        if image is None:
            self.record(event="pre_image_timeout", len=length)
            return None
        chk = xor_check(image)
        good = not self.faults.preloader_bad_chk and (
            self.expected_len is None or length == self.expected_len)
        sent = chk if good else chk ^ 0xFF
        self.record(event="pre_image", len=length, expected=self.expected_len, xor=chk, sent=sent,
                    crc32=zlib.crc32(image))
        self.uart.write(bytes([sent]))
        return image if good else None
