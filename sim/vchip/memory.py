"""Memory models behind the flash loader: RAM, the SC14480 internal flash with its control
register, CFI and SST parallel NOR flash, and QSPI flash.

Flash reads 0xFF when erased, and programming can only clear bits (new = old AND data), as
NOR flash does: data programmed over a missed erase reads back wrong and fails the CRC.
Every model keeps its bytes in `data` from `base` on; `MemoryMap` routes addresses to the
models and keeps everything else (registers, identification bytes) in a sparse byte store.
"""

import time

ERASED = 0xFF


class ProgramResult:
    """What a flash loader operation on a model did: `ok` becomes the confirmation status."""

    def __init__(self, ok, reason=None, unerased=False):
        self.ok = ok
        self.reason = reason
        self.unerased = unerased


class Model:
    """A linear memory at [base, base + size)."""

    kind = "ram"
    config_needed = None  # Config of WRITE_CONFIG_REQ the flash loader needs for this memory
    is_flash = False

    def __init__(self, base, size, record, fill=0x00):
        self.base = base
        self.size = size
        self.data = bytearray([fill]) * size
        self.record = record

    def contains(self, addr):
        return self.base <= addr < self.base + self.size

    def end(self):
        return self.base + self.size

    def span_end(self, addr):
        """End of the stretch of this model that holds addr."""
        return self.end()

    def starts(self):
        """Where the stretches of this model begin."""
        return (self.base,)

    def reset(self):
        """The chip restarts: command states go back to reading; the contents stay."""

    def read(self, addr, count):
        off = addr - self.base
        return bytes(self.data[off:off + count])

    def bus_write(self, addr, data, width):
        """A WRITE_MEM8/16/32_REQ or FILL_MEM16_REQ store."""
        off = addr - self.base
        self.data[off:off + len(data)] = data
        return True

    def load(self, addr, data):
        """Puts bytes in place directly, as if the memory had been filled before the run."""
        off = addr - self.base
        self.data[off:off + len(data)] = data

    def _and_program(self, addr, data):
        """NOR programming: bits only go from 1 to 0. True when some bit would have had to rise."""
        off = addr - self.base
        old = int.from_bytes(self.data[off:off + len(data)], "little")
        new = int.from_bytes(data, "little")
        self.data[off:off + len(data)] = (old & new).to_bytes(len(data), "little")
        return old & new != new

    def program(self, addr, data, config):
        """PROG_FLASH_REQ: RAM takes the words as they are."""
        self.bus_write(addr, data, 2)
        return ProgramResult(True)

    def erase(self, addr, command, config):
        return ProgramResult(False, "FLASH_ERASE_REQ on RAM")

    def proprietary(self):
        return None

    def _erase_range(self, start, length, how):
        self.data[start - self.base:start - self.base + length] = bytes([ERASED]) * length
        self.record(event="erase", kind=self.kind, how=how, addr=start, len=length)


def _config_error(model, config):
    if config is None:
        return "flash loader not configured (no WRITE_CONFIG_REQ)"
    if model.config_needed is not None and config["config"] != model.config_needed:
        return f"WRITE_CONFIG_REQ Config={config['config']}, this memory needs {model.config_needed}"
    return None


class QspiFlash(Model):
    """Memory-mapped QSPI flash; the flash loader describes it in READ_PROPRIETARY_DATA_CFM."""

    kind = "qspi"
    config_needed = 3
    is_flash = True
    CHIP_ERASE = 0x10
    SECTOR_ERASE = 0x30

    def __init__(self, base, size, record, sector_size=0x1000, manufacturer=0xC8, device_id=0x4015,
                 max_freq_single=80, max_freq_quad=40, mapped_at=None):
        super().__init__(base, size, record, fill=ERASED)
        # The OffsetAddr WRITE_CONFIG_REQ must name: where the flash is mapped (default: base).
        self.mapped_at = base if mapped_at is None else mapped_at
        self.sector_size = sector_size
        self.manufacturer = manufacturer
        self.device_id = device_id
        self.max_freq_single = max_freq_single
        self.max_freq_quad = max_freq_quad

    def _check(self, addr, config):
        err = _config_error(self, config)
        if err is None and config["offset"] != self.mapped_at:
            err = f"WRITE_CONFIG_REQ OffsetAddr={config['offset']:08X}, flash mapped at {self.mapped_at:08X}"
        return err

    def bus_write(self, addr, data, width):
        self.record(event="write_ignored", kind=self.kind, addr=addr, len=len(data))
        return True

    def program(self, addr, data, config):
        err = self._check(addr, config)
        if err:
            return ProgramResult(False, err)
        return ProgramResult(True, unerased=self._and_program(addr, data))

    def erase(self, addr, command, config):
        err = self._check(addr, config)
        if err:
            return ProgramResult(False, err)
        if command == self.CHIP_ERASE:
            self._erase_range(self.base, self.size, "chip")
        elif command == self.SECTOR_ERASE:
            start = addr - (addr - self.base) % self.sector_size
            self._erase_range(start, self.sector_size, "sector")
        else:
            return ProgramResult(False, f"unknown EraseCommand {command:04X}")
        return ProgramResult(True)

    def proprietary(self):
        return dict(max_freq_single=self.max_freq_single, max_freq_quad=self.max_freq_quad,
                    manufacturer=self.manufacturer, device_id=self.device_id,
                    total_size=self.size, sector_size=self.sector_size)


class ParallelFlash(Model):
    """16-bit NOR flash with the JEDEC command set: unlock cycles 0xAA at word 0x555 and 0x55
    at word 0x2AA (the low 11 word-address bits decode), autoselect (0x90), CFI query (0x98
    after the unlock cycles, or alone at word 0x55: the low 8 bits decode), program (0xA0)
    and erase (0x80, 0xAA, 0x55, then 0x10 chip, 0x30/0x50 sector). Word addresses count
    from the flash base; in autoselect and CFI mode the low address bits select the value."""

    kind = "cfi"
    config_needed = 1
    is_flash = True

    def __init__(self, base, record, manufacturer, device_id, size, regions, cmdset=0x0002,
                 cfi="both", sst=False, kind="cfi"):
        super().__init__(base, size, record, fill=ERASED)
        self.kind = kind
        self.manufacturer = manufacturer
        self.device_id = device_id
        self.regions = list(regions)  # (block count, block size) in address order
        self.cmdset = cmdset
        self.cfi = cfi  # "both": after unlock or alone; "single": only alone at word 0x55; "none"
        self.sst = sst
        self.mode = "read"
        self.cycle = 0
        self.cfi_table = self._build_cfi()

    def _build_cfi(self):
        t = {0x10: ord("Q"), 0x11: ord("R"), 0x12: ord("Y"),
             0x13: self.cmdset & 0xFF, 0x14: self.cmdset >> 8, 0x15: 0x40, 0x16: 0x00,
             0x1B: 0x27, 0x1C: 0x36, 0x1F: 0x04, 0x21: 0x0A, 0x23: 0x05, 0x25: 0x04,
             0x27: self.size.bit_length() - 1, 0x28: 0x02, 0x29: 0x00, 0x2C: len(self.regions)}
        for r, (count, size) in enumerate(self.regions):
            k = 0x2D + 4 * r
            t[k], t[k + 1] = (count - 1) & 0xFF, (count - 1) >> 8
            t[k + 2], t[k + 3] = (size // 256) & 0xFF, (size // 256) >> 8
        return t

    def _word(self, addr):
        return (addr - self.base) >> 1

    def reset(self):
        self.mode, self.cycle = "read", 0

    def read(self, addr, count):
        if self.mode == "read":
            return super().read(addr, count)
        out = bytearray()
        for a in range(addr, addr + count):
            w = self._word(a)
            if self.mode == "id":
                value = {0: self.manufacturer, 1: self.device_id}.get(w & 0xFF, 0)
            else:
                value = self.cfi_table.get(w & 0x7F, 0)
            out.append(value >> 8 if (a - self.base) & 1 else value & 0xFF)
        return bytes(out)

    def bus_write(self, addr, data, width):
        for i in range(0, len(data) - 1, 2):
            self._command(addr + i, data[i] | data[i + 1] << 8)
        return True

    def _command(self, addr, value):
        w = self._word(addr)
        low = value & 0xFF
        unlock1, unlock2 = (w & 0x7FF) == 0x555, (w & 0x7FF) == 0x2AA
        if low == 0xF0:
            self.mode, self.cycle = "read", 0
            return
        if self.cycle == "program":
            self.cycle = 0
            unerased = self._and_program(addr, value.to_bytes(2, "little"))
            self.record(event="program", kind=self.kind, addr=addr, len=2, unerased=unerased, via="bus")
            return
        step = (self.cycle, low)
        if step in ((0, 0xAA), (3, 0xAA)) and unlock1:
            self.cycle += 1
        elif step in ((1, 0x55), (4, 0x55)) and unlock2:
            self.cycle += 1
        elif self.cycle == 2 and unlock1 and low == 0x90:
            self.mode, self.cycle = "id", 0
        elif self.cycle == 2 and unlock1 and low == 0x98 and self.cfi == "both":
            self.mode, self.cycle = "cfi", 0
        elif self.cycle == 2 and unlock1 and low == 0xA0:
            self.cycle = "program"
        elif self.cycle == 2 and unlock1 and low == 0x80:
            self.cycle = 3
        elif self.cycle == 5:
            self.cycle = 0
            self._erase_command(addr, low)
        elif self.cycle == 0 and low == 0x98 and (w & 0xFF) == 0x55 and self.cfi != "none":
            self.mode = "cfi"
        else:
            if self.cycle:
                self.record(event="flash_command_ignored", kind=self.kind, addr=addr, value=value,
                            cycle=self.cycle)
            self.cycle = 0

    def _sector(self, addr):
        """Start and length of the erase unit that holds addr (SST 0x30: its 4 KiB sector)."""
        off = addr - self.base
        start = 0
        for count, size in self.regions:
            if off < start + count * size:
                s = start + (off - start) // size * size
                return self.base + s, size
            start += count * size
        return None, 0

    def _erase_command(self, addr, command):
        if command == 0x10:
            self._erase_range(self.base, self.size, "chip")
            return True
        if self.sst and command == 0x30:
            start = addr - (addr - self.base) % 0x1000
            self._erase_range(start, 0x1000, "sector")
            return True
        if self.sst and command == 0x50:
            start = addr - (addr - self.base) % 0x10000
            self._erase_range(start, 0x10000, "block")
            return True
        if not self.sst and command in (0x30, 0x50):
            start, length = self._sector(addr)
            if start is None:
                return False
            self._erase_range(start, length, "sector")
            return True
        return False

    def _check(self, config):
        err = _config_error(self, config)
        if err is None:
            for offset, want in ((config["first"], 0x555), (config["second"], 0x2AA)):
                if (self._word(config["offset"] + offset) & 0x7FF) != want:
                    err = (f"unlock address {config['offset'] + offset:08X} does not reach word "
                           f"{want:03X} of the flash at {self.base:08X}")
        return err

    def program(self, addr, data, config):
        err = self._check(config)
        if err:
            return ProgramResult(False, err)
        self.mode, self.cycle = "read", 0
        return ProgramResult(True, unerased=self._and_program(addr, data))

    def erase(self, addr, command, config):
        err = self._check(config)
        if err:
            return ProgramResult(False, err)
        self.mode, self.cycle = "read", 0
        if not self._erase_command(addr, command):
            return ProgramResult(False, f"EraseCommand {command:04X} not taken at {addr:08X}")
        return ProgramResult(True)


# name: manufacturer, device, size, erase regions, command set, CFI answer, SST
PARALLEL_KINDS = {
    "cfi": (0xC2, 0x2249, 0x200000, [(8, 0x2000), (31, 0x10000)], 0x0002, "both", False),
    "cfi-uniform": (0x01, 0x227E, 0x100000, [(256, 0x1000)], 0x0002, "both", False),
    "cfi-retry": (0x20, 0x22C4, 0x100000, [(256, 0x1000)], 0x0002, "single", False),
    "cfi-none": (0x89, 0x8891, 0x100000, [(256, 0x1000)], 0x0002, "none", False),
    "cfi-noregions": (0xC2, 0x22A8, 0x100000, [], 0x0002, "both", False),
    "sst-1m": (0xBF, 0x233A, 0x100000, [(16, 0x10000)], 0x0701, "both", True),
    "sst-2m": (0xBF, 0x234E, 0x200000, [(32, 0x10000)], 0x0701, "both", True),
}


class Sc14480Flash(Model):
    """The SC14480 internal flash: three 256 KiB blocks from 0x0F0000, an info block at
    0x0F0000 selected by the mode, and the control register at 0xFF7400.

    Control register: the low bits hold the mode written last; bits 0x20 (command),
    0x10 (info write) and 0x100 (erase/program) read as set while the flash is busy.
    Mode bits: 0x02 erase (with 0x01: the whole block, else one sector), 0x01 alone
    program; 0x08 selects the block below 0x130000, 0x04 the two above; 0x80/0x40 the info
    block. An erase takes 0xAAAAAAAA at unlock address 1 of the block, 0x55555555 at unlock
    address 2, then 0xFFFFFFFF at the address, each a 32-bit write with the flash not busy.
    Sectors are 1 KiB below 0x170000 and 512 bytes from there on.
    """

    kind = "sc14480"
    config_needed = 0
    is_flash = True
    CTRL = 0xFF7400
    BUSY_CMD, BUSY_INFO, BUSY_OP = 0x20, 0x10, 0x100
    INFO_BASE, INFO_SIZE = 0x0F0000, 0x100
    BLOCKS = ((0x0F0000, 0x130000), (0x130000, 0x170000), (0x170000, 0x1B0000))
    UNLOCK = ((0x0F5554, 0x0FAAA8), (0x135554, 0x13AAA8), (0x175554, 0x17AAA8))
    T_CMD, T_SECTOR, T_BLOCK, T_PROGRAM, T_INFO = 0.002, 0.008, 0.03, 0.001, 0.002

    def __init__(self, base, size, record, busy_stuck=0):
        super().__init__(base, size, record, fill=ERASED)
        self.info = bytearray([ERASED]) * self.INFO_SIZE
        self.mode = 0
        self.busy_until = {self.BUSY_CMD: 0.0, self.BUSY_INFO: 0.0, self.BUSY_OP: 0.0}
        self.busy_stuck = busy_stuck
        self.unlock = None  # (block, step) of an unlock sequence in progress

    def contains(self, addr):
        return super().contains(addr) or self.CTRL <= addr < self.CTRL + 2

    def span_end(self, addr):
        return self.CTRL + 2 if self.CTRL <= addr < self.CTRL + 2 else self.end()

    def starts(self):
        return (self.base, self.CTRL)

    def reset(self):
        self.mode = 0
        self.unlock = None

    @classmethod
    def block_of(cls, addr):
        for i, (lo, hi) in enumerate(cls.BLOCKS):
            if lo <= addr < hi:
                return i
        return None

    def _busy(self, now=None):
        now = time.monotonic() if now is None else now
        bits = self.busy_stuck
        for bit, until in self.busy_until.items():
            if now < until:
                bits |= bit
        return bits

    def _set_busy(self, bit, seconds):
        self.busy_until[bit] = max(self.busy_until[bit], time.monotonic() + seconds)

    def wait_idle(self):
        """The flash loader's own wait inside PROG_FLASH_REQ (bounded: it gives up on a stuck bit)."""
        end = time.monotonic() + 1.0
        while self._busy() & ~self.busy_stuck and time.monotonic() < end:
            time.sleep(0.0005)

    def read(self, addr, count):
        out = bytearray()
        a = addr
        while a < addr + count:
            if self.CTRL <= a < self.CTRL + 2:
                value = self.mode | self._busy()
                out.append(value & 0xFF if a == self.CTRL else value >> 8)
                a += 1
            elif self.mode & 0xC0 and self.INFO_BASE <= a < self.INFO_BASE + self.INFO_SIZE:
                out.append(self.info[a - self.INFO_BASE])
                a += 1
            elif super().contains(a):
                n = min(addr + count, self.end()) - a
                out += super().read(a, n)
                a += n
            else:
                out.append(0)
                a += 1
        return bytes(out)

    def _error(self, reason, **fields):
        self.record(event="flash_error", kind=self.kind, reason=reason, mode=self.mode, **fields)

    def bus_write(self, addr, data, width):
        if addr == self.CTRL:
            value = int.from_bytes(data[:2], "little")
            busy = self._busy()
            if busy:
                self._error("control register written while busy", value=value, busy=busy)
                return True
            self.mode = value
            self.unlock = None
            self.record(event="flash_ctrl", value=value)
            return True
        if width != 4 or len(data) % 4:
            if self.mode & 0x03 == 0x01:
                return self._program_words(addr, data)
            self._error("flash array written outside a 32-bit command", addr=addr, width=width)
            return True
        for i in range(0, len(data), 4):
            self._write32(addr + i, int.from_bytes(data[i:i + 4], "little"))
        return True

    def _write32(self, addr, value):
        busy = self._busy()
        if busy & (self.BUSY_CMD | self.BUSY_INFO):
            self.unlock = None
            self._error("flash written while busy", addr=addr, value=value, busy=busy)
            return
        mode = self.mode
        if mode & 0x02:
            self._erase_step(addr, value)
        elif mode & 0x01:
            self._program_words(addr, value.to_bytes(4, "little"))
        else:
            self._error("flash written with no mode set", addr=addr, value=value)

    def _erase_step(self, addr, value):
        if self.unlock is None:
            blk = next((i for i, u in enumerate(self.UNLOCK) if u[0] == addr), None)
            if blk is None or value != 0xAAAAAAAA:
                self._error("erase without unlock 1", addr=addr, value=value)
                return
            self.unlock = (blk, 1)
            self._set_busy(self.BUSY_CMD, self.T_CMD)
            return
        blk, step = self.unlock
        if step == 1:
            if addr != self.UNLOCK[blk][1] or value != 0x55555555:
                self.unlock = None
                self._error("erase without unlock 2", addr=addr, value=value, block=blk)
                return
            self.unlock = (blk, 2)
            self._set_busy(self.BUSY_CMD, self.T_CMD)
            return
        self.unlock = None
        if value != 0xFFFFFFFF or self.block_of(addr) != blk:
            self._error("erase address outside the unlocked block", addr=addr, value=value, block=blk)
            return
        select = 0x08 | 0x80 if blk == 0 else 0x04 | 0x40
        if not self.mode & select:
            self._error("erase mode does not select this block", addr=addr, block=blk)
            return
        self._set_busy(self.BUSY_CMD, self.T_CMD)
        if self.mode & 0xC0:
            self.info[:] = bytes([ERASED]) * self.INFO_SIZE
            self.record(event="erase", kind=self.kind, how="info", addr=self.INFO_BASE, len=self.INFO_SIZE)
            self._set_busy(self.BUSY_OP, self.T_SECTOR)
        elif self.mode & 0x01:
            lo, hi = self.BLOCKS[blk]
            self._erase_range(lo, hi - lo, "block")
            self._set_busy(self.BUSY_OP, self.T_BLOCK)
        else:
            size = 0x200 if blk == 2 else 0x400
            self._erase_range(addr - addr % size, size, "sector")
            self._set_busy(self.BUSY_OP, self.T_SECTOR)

    def _program_words(self, addr, data):
        if self.mode & 0xC0:
            off = addr - self.INFO_BASE
            if not 0 <= off <= self.INFO_SIZE - len(data):
                self._error("info block write outside the info block", addr=addr)
                return True
            old = int.from_bytes(self.info[off:off + len(data)], "little")
            self.info[off:off + len(data)] = (old & int.from_bytes(data, "little")).to_bytes(len(data), "little")
            self.record(event="program", kind=self.kind, how="info", addr=addr, len=len(data),
                        data=bytes(data).hex())
            self._set_busy(self.BUSY_INFO, self.T_INFO)
            self._set_busy(self.BUSY_OP, self.T_INFO)
            return True
        if not super().contains(addr) or not super().contains(addr + len(data) - 1):
            self._error("program outside the flash", addr=addr, len=len(data))
            return True
        blk = self.block_of(addr)
        if not self.mode & (0x08 if blk == 0 else 0x04):
            self._error("program mode does not select this block", addr=addr)
            return True
        unerased = self._and_program(addr, data)
        self.record(event="program", kind=self.kind, addr=addr, len=len(data), unerased=unerased, via="bus")
        self._set_busy(self.BUSY_OP, self.T_PROGRAM)
        return True

    def program(self, addr, data, config):
        err = _config_error(self, config)
        if err:
            return ProgramResult(False, err)
        if self.mode & 0x03 != 0x01 or self.mode & 0xC0:
            self._error("PROG_FLASH_REQ outside program mode", addr=addr)
            return ProgramResult(True)
        if not super().contains(addr) or not super().contains(addr + len(data) - 1):
            return ProgramResult(False, "PROG_FLASH_REQ outside the flash")
        self.wait_idle()
        blk = self.block_of(addr)
        if not self.mode & (0x08 if blk == 0 else 0x04):
            self._error("program mode does not select this block", addr=addr)
            return ProgramResult(True)
        unerased = self._and_program(addr, data)
        self._set_busy(self.BUSY_OP, self.T_PROGRAM)
        return ProgramResult(True, unerased=unerased)

    def erase(self, addr, command, config):
        return ProgramResult(False, "the internal flash is erased through its control register")


class MemoryMap:
    """Routes addresses to the models; all other addresses are a sparse byte store that
    starts as 0x00 and holds the identification bytes and registers."""

    def __init__(self, models, sparse=None):
        self.models = list(models)
        self.sparse = dict(sparse or {})

    def model_at(self, addr):
        for m in self.models:
            if m.contains(addr):
                return m
        return None

    def _next_model_start(self, addr):
        starts = [s for m in self.models for s in m.starts() if s > addr]
        return min(starts) if starts else None

    def read(self, addr, count):
        out = bytearray()
        a, end = addr, addr + count
        while a < end:
            m = self.model_at(a)
            if m is not None:
                n = min(end, m.span_end(a)) - a
                out += m.read(a, n)
            else:
                nxt = self._next_model_start(a)
                n = min(end, nxt if nxt is not None else end) - a
                out += bytes(self.sparse.get(a + i, 0) for i in range(n))
            a += n
        return bytes(out)

    def write(self, addr, data, width):
        """Bus stores; a range that runs past a model's end goes on into what follows."""
        data = bytes(data)
        a, end = addr, addr + len(data)
        while a < end:
            m = self.model_at(a)
            if m is not None:
                n = min(end, m.span_end(a)) - a
                m.bus_write(a, data[a - addr:a - addr + n], width)
            else:
                nxt = self._next_model_start(a)
                n = min(end, nxt if nxt is not None else end) - a
                for i in range(n):
                    self.sparse[a + i] = data[a - addr + i]
            a += n
        return True

    def read16(self, addr):
        return int.from_bytes(self.read(addr, 2), "little")

    def load(self, addr, data):
        m = self.model_at(addr)
        if m is None or not m.contains(addr + len(data) - 1):
            raise ValueError(f"{len(data)} bytes at {addr:08X} do not fit one memory")
        m.load(addr, data)
