"""The flash loader running on the chip: receives mails, carries out every primitive on the
memory map, confirms it, and applies the mail faults."""

import struct
import time
import zlib

from sim.vchip import mails
from sim.vchip.mails import PRIM, STATUS_OFFSET, name_of
from sim.vchip.uart import HungUp

RESET_REG = 0xFF5004
RESET_VALUE = 0x0080
POWER_REG = 0xFF4812
MAX_READ_BYTES = 2048
MAX_CRC_BYTES = 0x4000000  # 64 MiB: more than any model holds; a wilder length gets no answer
LOG_DATA_MAX = 64  # payload bytes recorded in full; longer data is recorded by its CRC-32


def _u16(p, o):
    return p[o] | p[o + 1] << 8


def _u32(p, o):
    return int.from_bytes(p[o:o + 4], "little")


class Leave(Exception):
    """The flash loader stops running (reset, power-off or jump); the chip boots again."""

    def __init__(self, how, **fields):
        super().__init__(how)
        self.how = how
        self.fields = fields


class FlashLoader:
    def __init__(self, uart, memory, record, faults, target, freq=0, version=(1, 0)):
        self.uart = uart
        self.freq = freq
        self.mem = memory
        self.record = record
        self.faults = faults
        self.target = target
        self.version = version
        self.config = None
        self.receiver = mails.Receiver(record)
        self._after = None
        self._handlers = {
            PRIM["READ_MEM8_REQ"]: lambda p: self._read(p, 1),
            PRIM["READ_MEM16_REQ"]: lambda p: self._read(p, 2),
            PRIM["READ_MEM32_REQ"]: lambda p: self._read(p, 4),
            PRIM["READ_PROG_MEM16_REQ"]: lambda p: self._read(p, 2),
            PRIM["WRITE_MEM8_REQ"]: lambda p: self._write(p, 1),
            PRIM["WRITE_MEM16_REQ"]: lambda p: self._write(p, 2),
            PRIM["WRITE_MEM32_REQ"]: lambda p: self._write(p, 4),
            PRIM["READ_SW_VERSION_REQ"]: self._version,
            PRIM["WRITE_CONFIG_REQ"]: self._write_config,
            PRIM["PROG_FLASH_REQ"]: self._prog_flash,
            PRIM["CALC_CRC32_REQ"]: self._crc32,
            PRIM["FLASH_ERASE_REQ"]: self._erase,
            PRIM["SET_BAUDRATE_REQ"]: self._set_baudrate,
            PRIM["WRITE_BMC_REG_REQ"]: self._write_reg,
            PRIM["JUMP_TO_ADDR_REQ"]: self._jump,
            PRIM["FILL_MEM16_REQ"]: self._fill,
            PRIM["READ_PROPRIETARY_DATA_REQ"]: self._proprietary,
        }

    # --- loop ----------------------------------------------------------------------------
    def run(self):
        """Serves mails until the loader leaves (raises Leave) or the chip is stopped."""
        self.record(event="loader_start", rate=self.uart.rate)
        while True:
            for payload in self.receiver.feed(self.uart.read_chunk(None)):
                self.serve(payload)

    def serve(self, payload):
        prim = payload[0]
        self.record(event="rx", prim=prim, name=name_of(prim), **self._fields(payload))
        faults = self.faults.for_request(payload)
        kinds = {f.kind: f for f in faults}
        for f in faults:
            self.record(event="fault", fault=f.describe())
        if "hangup" in kinds:
            self.record(event="hangup")
            self.uart.link.hang_up()
            raise HungUp()
        handler = self._handlers.get(prim)
        if handler is None:
            self.record(event="unknown_request", prim=prim)
            return
        self._after = None
        cfm = handler(payload)
        if cfm is not None:
            self._send(bytearray(cfm), kinds)
        if self._after is not None:
            after, self._after = self._after, None
            after()

    def _send(self, cfm, kinds):
        if "silent" in kinds:
            self.record(event="tx_suppressed", prim=cfm[0], name=name_of(cfm[0]))
            return
        if "status" in kinds:
            offset = STATUS_OFFSET.get(cfm[0])
            if offset is not None and offset < len(cfm):
                cfm[offset] = 0
            else:
                cfm[-1] ^= 0xFF
        if "data" in kinds:
            cfm[-1] ^= 0xFF
        if "wrong-prim" in kinds:
            cfm[0] = (cfm[0] + 2) & 0xFF
        frame = bytearray(mails.frame(cfm))
        if "crc" in kinds:
            frame[-1] ^= 0x5A
        if "stray" in kinds:
            frame.append(0x00)
        self.record(event="tx", prim=cfm[0], name=name_of(cfm[0]), **self._fields(cfm))
        if "delay" in kinds:
            time.sleep(kinds["delay"].ms / 1000.0)
        if "split" in kinds:
            f = kinds["split"]
            step = max(1, -(-len(frame) // f.pieces))
            for i in range(0, len(frame), step):
                if i:
                    time.sleep(f.ms / 1000.0)
                self.uart.write(frame[i:i + step])
            return
        self.uart.write(frame)

    @staticmethod
    def _fields(p):
        """The decoded fields of a mail, for the record."""
        prim, n = p[0], len(p)
        f = {}
        if prim in (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 17, 18, 29, 30, 33, 34) and n >= 7:
            f.update(addr=_u32(p, 1), count=_u16(p, 5))
            if prim in (8, 10, 12, 18, 30) and n >= 8:
                f["status"] = p[7]
            elif prim == 29 and n >= 9:
                f["value"] = _u16(p, 7)
            elif n > 7:
                data = bytes(p[7:])
                if len(data) <= LOG_DATA_MAX:
                    f["data"] = data.hex()
                else:
                    f.update(data_len=len(data), data_crc32=zlib.crc32(data))
        elif prim == 14 and n >= 4:
            f.update(version=p[1], revision=p[2], loader_id=p[3])
        elif prim == 15 and n >= 14:
            f.update(first=_u32(p, 1), second=_u32(p, 5), offset=_u32(p, 9), config=p[13])
        elif prim in (19, 20) and n >= 9:
            f.update(addr=_u32(p, 1), len=_u32(p, 5))
            if prim == 20 and n >= 13:
                f["crc32"] = _u32(p, 9)
        elif prim == 21 and n >= 7:
            f.update(addr=_u32(p, 1), command=_u16(p, 5))
        elif prim == 22 and n >= 6:
            f.update(addr=_u32(p, 1), status=p[5])
        elif prim == 23 and n >= 5:
            f["baud"] = _u32(p, 1)
        elif prim == 25 and n >= 7:
            f.update(reg=_u32(p, 1), value=_u16(p, 5))
        elif prim == 27 and n >= 5:
            f["addr"] = _u32(p, 1)
        elif prim in (16, 24, 26, 28) and n >= 2:
            f["status"] = p[1]
        elif prim in (31, 32) and n >= 2:
            f["request_id"] = p[1]
            if prim == 32 and n >= 15:
                f.update(manufacturer=p[4], device_id=_u16(p, 5), total_size=_u32(p, 7),
                         sector_size=_u32(p, 11))
        return f

    def _bad(self, payload, reason):
        self.record(event="bad_request", prim=payload[0], name=name_of(payload[0]), reason=reason)

    # --- primitives ----------------------------------------------------------------------
    def _read(self, p, unit):
        if len(p) != 7:
            return self._bad(p, "length")
        addr, count = _u32(p, 1), _u16(p, 5)
        if count * unit > MAX_READ_BYTES:
            return self._bad(p, "count too large")
        data = bytearray(self.mem.read(addr, count * unit))
        weak = self.faults.weak_bit
        if weak is not None and addr <= weak < addr + len(data):
            data[weak - addr] ^= 0x01
            self.record(event="weak_bit", addr=weak)
        return bytes([p[0] + 1]) + p[1:7] + bytes(data)

    def _write(self, p, unit):
        if len(p) < 7:
            self._bad(p, "length")
            return bytes([p[0] + 1]) + bytes(p[1:7]).ljust(6, b"\0") + b"\0"
        addr, count = _u32(p, 1), _u16(p, 5)
        ok = len(p) == 7 + count * unit and self.mem.write(addr, p[7:], unit)
        if not ok:
            self._bad(p, "data length does not match the count")
        return bytes([p[0] + 1]) + p[1:7] + bytes([1 if ok else 0])

    def _version(self, p):
        return bytes([p[0] + 1, self.version[0], self.version[1], self.target])

    def _write_config(self, p):
        if len(p) != 14:
            self._bad(p, "length")
            return bytes([p[0] + 1, 0])
        self.config = dict(first=_u32(p, 1), second=_u32(p, 5), offset=_u32(p, 9), config=p[13])
        return bytes([p[0] + 1, 1])

    def _model_for(self, addr, length):
        m = self.mem.model_at(addr)
        if m is None or not m.contains(addr + max(length, 1) - 1):
            return None
        return m

    def _prog_flash(self, p):
        addr, count = (_u32(p, 1), _u16(p, 5)) if len(p) >= 7 else (0, 0)
        data = bytes(p[7:])
        status = 0
        if len(p) < 7 or len(data) != 2 * count or count == 0 or count > 1024:
            self._bad(p, "count and data do not match")
        else:
            m = self._model_for(addr, len(data))
            if m is None:
                self.record(event="flash_error", reason="PROG_FLASH_REQ outside every memory", addr=addr)
            else:
                res = m.program(addr, data, self.config)
                status = 1 if res.ok else 0
                if res.ok:
                    self.record(event="program", kind=m.kind, addr=addr, len=len(data), unerased=res.unerased)
                else:
                    self.record(event="flash_error", kind=m.kind, reason=res.reason, addr=addr)
        return bytes([p[0] + 1]) + bytes(p[1:7]).ljust(6, b"\0") + bytes([status])

    def _crc32(self, p):
        if len(p) != 9:
            return self._bad(p, "length")
        addr, length = _u32(p, 1), _u32(p, 5)
        if length > MAX_CRC_BYTES:
            return self._bad(p, "length beyond every memory")
        crc = zlib.crc32(self.mem.read(addr, length))
        return bytes([p[0] + 1]) + p[1:9] + struct.pack("<I", crc)

    def _erase(self, p):
        if len(p) != 7:
            self._bad(p, "length")
            return bytes([p[0] + 1]) + bytes(p[1:5]).ljust(4, b"\0") + b"\0"
        addr, command = _u32(p, 1), _u16(p, 5)
        m = self._model_for(addr, 1)
        if m is None:
            self.record(event="flash_error", reason="FLASH_ERASE_REQ outside every memory", addr=addr)
            status = 0
        else:
            res = m.erase(addr, command, self.config)
            status = 1 if res.ok else 0
            if not res.ok:
                self.record(event="flash_error", kind=m.kind, reason=res.reason, addr=addr, command=command)
        return bytes([p[0] + 1]) + p[1:5] + bytes([status])

    def _set_baudrate(self, p):
        rate = _u32(p, 1) if len(p) == 5 else 0
        if rate <= 0:
            self._bad(p, "no rate")
            return bytes([p[0] + 1, 0])
        # Crystal index 2 runs the UART clock at 24 MHz against a divider made for 20.736 MHz.
        chip_rate = int(rate * 240 / 207.36) if self.freq == 2 else rate

        def switch():
            self.uart.rate = chip_rate
            self.record(event="baud_switch", baud=rate, rate=chip_rate)
        self._after = switch
        return bytes([p[0] + 1, 1])

    def _write_reg(self, p):
        if len(p) != 7:
            self._bad(p, "length")
            return bytes([p[0] + 1, 0])
        reg, value = _u32(p, 1), _u16(p, 5)
        old = self.mem.read16(reg)
        self.mem.write(reg, value.to_bytes(2, "little"), 2)
        if reg == RESET_REG and value & RESET_VALUE:
            self._after = self._leave("sw_reset", reg=reg, value=value)
        elif reg == POWER_REG and old & 1 and not value & 1:
            self._after = self._leave("power_off", reg=reg, value=value)
        return bytes([p[0] + 1, 1])

    def _jump(self, p):
        if len(p) != 5:
            self._bad(p, "length")
            return bytes([p[0] + 1, 0])
        self._after = self._leave("jump", addr=_u32(p, 1))
        return bytes([p[0] + 1, 1])

    def _leave(self, how, **fields):
        def leave():
            raise Leave(how, **fields)
        return leave

    def _fill(self, p):
        if len(p) != 9:
            self._bad(p, "length")
            return bytes([p[0] + 1]) + bytes(p[1:7]).ljust(6, b"\0") + b"\0"
        addr, count, value = _u32(p, 1), _u16(p, 5), _u16(p, 7)
        # The count is in bytes: a whole number of 16-bit values, and a last low byte when odd.
        data = (value.to_bytes(2, "little") * ((count + 1) // 2))[:count]
        m = self._model_for(addr, count)
        ok = m is None or not m.is_flash
        if ok:
            self.mem.write(addr, data, 2)
            self.record(event="fill", addr=addr, len=count, value=value)
        else:
            self.record(event="flash_error", kind=m.kind, reason="FILL_MEM16_REQ on flash", addr=addr)
        return bytes([p[0] + 1]) + p[1:7] + bytes([1 if ok else 0])

    def _proprietary(self, p):
        if len(p) != 2:
            return self._bad(p, "length")
        info = next((m.proprietary() for m in self.mem.models if m.proprietary()), None)
        if info is None:
            # Only the QSPI flash loaders know this request; the others stay silent.
            self.record(event="unknown_request", prim=p[0])
            return None
        if p[1] != 0:
            return bytes([p[0] + 1, p[1]])
        return (bytes([p[0] + 1, 0, info["max_freq_single"], info["max_freq_quad"], info["manufacturer"]])
                + struct.pack("<HII", info["device_id"], info["total_size"], info["sector_size"]))
