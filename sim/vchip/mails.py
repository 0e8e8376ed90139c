"""Mail frames as the flash loader sees them: 0x46, length (LE16), payload, CRC-16/XMODEM (LE)."""

import binascii
import struct
import time

MAIL_START = 0x46
MAX_PAYLOAD = 2055  # 7 header bytes + 1024 words: the largest PROG_FLASH_REQ
RX_GAP_S = 0.3  # a mail that stalls this long is dropped; the PC repeats it anyway

NAMES = [
    "FIRST_PRIMITIVE",
    "READ_MEM8_REQ", "READ_MEM8_CFM", "READ_MEM16_REQ", "READ_MEM16_CFM",
    "READ_MEM32_REQ", "READ_MEM32_CFM", "WRITE_MEM8_REQ", "WRITE_MEM8_CFM",
    "WRITE_MEM16_REQ", "WRITE_MEM16_CFM", "WRITE_MEM32_REQ", "WRITE_MEM32_CFM",
    "READ_SW_VERSION_REQ", "READ_SW_VERSION_CFM", "WRITE_CONFIG_REQ", "WRITE_CONFIG_CFM",
    "PROG_FLASH_REQ", "PROG_FLASH_CFM", "CALC_CRC32_REQ", "CALC_CRC32_CFM",
    "FLASH_ERASE_REQ", "FLASH_ERASE_CFM", "SET_BAUDRATE_REQ", "SET_BAUDRATE_CFM",
    "WRITE_BMC_REG_REQ", "WRITE_BMC_REG_CFM", "JUMP_TO_ADDR_REQ", "JUMP_TO_ADDR_CFM",
    "FILL_MEM16_REQ", "FILL_MEM16_CFM", "READ_PROPRIETARY_DATA_REQ", "READ_PROPRIETARY_DATA_CFM",
    "READ_PROG_MEM16_REQ", "READ_PROG_MEM16_CFM",
    "LAST_PRIMITIVE",
]
PRIM = {name: number for number, name in enumerate(NAMES)}

# Offset of the status byte in each confirmation that has one.
STATUS_OFFSET = {8: 7, 10: 7, 12: 7, 18: 7, 30: 7, 16: 1, 24: 1, 26: 1, 28: 1, 22: 5}


def name_of(prim):
    return NAMES[prim] if 0 < prim < len(NAMES) - 1 else f"UNKNOWN_{prim:02X}"


def crc16(data):
    return binascii.crc_hqx(bytes(data), 0)


def frame(payload):
    return struct.pack("<BH", MAIL_START, len(payload)) + bytes(payload) + struct.pack("<H", crc16(payload))


class Receiver:
    """Cuts mails out of the byte stream. `feed` returns complete, CRC-checked payloads;
    everything else (stray bytes, bad lengths, bad CRCs, stalled mails) goes to `record`."""

    def __init__(self, record):
        self.record = record
        self._buf = bytearray()
        self._last = 0.0

    def feed(self, data, now=None):
        now = time.monotonic() if now is None else now
        if self._buf and now - self._last > RX_GAP_S:
            self.record(event="rx_stalled", dropped=len(self._buf))
            self._buf.clear()
        self._last = now
        self._buf += data
        mails = []
        while self._buf:
            if self._buf[0] != MAIL_START:
                start = self._buf.find(MAIL_START)
                stray = len(self._buf) if start < 0 else start
                self.record(event="rx_stray", data=bytes(self._buf[:stray]).hex())
                del self._buf[:stray]
                continue
            if len(self._buf) < 3:
                break
            length = self._buf[1] | self._buf[2] << 8
            if length == 0 or length > MAX_PAYLOAD:
                self.record(event="rx_bad_length", len=length)
                del self._buf[0]
                continue
            if len(self._buf) < length + 5:
                break
            payload = bytes(self._buf[3:3 + length])
            got = self._buf[3 + length] | self._buf[4 + length] << 8
            del self._buf[:length + 5]
            if got != crc16(payload):
                self.record(event="rx_bad_crc", prim=payload[0], got=got, want=crc16(payload))
                continue
            mails.append(payload)
        return mails

    def pending(self):
        return bool(self._buf)
