"""One virtual radio chip: boot ROM, preloader, flash loader and memory, on one link."""

import threading
import time

from sim.vchip import boot
from sim.vchip.faults import Faults
from sim.vchip.loader import FlashLoader, Leave
from sim.vchip.memory import (PARALLEL_KINDS, MemoryMap, Model, ParallelFlash, QspiFlash,
                              Sc14480Flash)
from sim.vchip.uart import HungUp, Stopped, Uart

ACCEPTED_TYPES = tuple(sorted(boot.FIRST_STAGE_LEN))

# Where the identification bytes sit, and what a chip of each type reports there.
ID_BYTES = {
    4: (0xFFFBF8, b"480" + bytes([0x50, 0x20, 0x13, 0x00, 0x00])),
    5: (0xFFFBF8, b"450" + bytes([0x01, 0x41, 0x00, 0x00, 0x00])),
    6: (0xFFFBF8, b"441" + bytes([0x02, 0x41]) + b"Q1A"),
    9: (0xFFFBF8, b"452" + bytes([0x00, 0x02, 0x00, 0x00, 0x00])),
    11: (0xBFE02800, b"MIP" + bytes([0x00, 0x41]) + b"QSP"),
    12: (0x40103200, b"195" + bytes([0x01, 0x41])),
    13: (0x40103200, b"495" + bytes([0x01, 0x41])),
}
REGISTERS = {0xFF5004: 0x0000, 0xFF540C: 0x0000, 0xFF4800: 0x0000, 0xFF4812: 0x0003}

QSPI_BASE = {6: 0x000F0000, 11: 0xBE000000, 12: 0x60000000, 13: 0x60000000}
PARALLEL_BASE = 0x01000000
QSPI_SIZE = 0x100000
RAM_SIZE = 0x100000

# A chattering chip keeps the PC's unread backlog below this, as a UART overrun would.
CHATTER_BACKLOG_MAX = 4096

DEFAULT_KIND = {4: "sc14480", 5: "cfi", 9: "cfi", 6: "qspi", 11: "qspi", 12: "qspi", 13: "qspi"}
MEMORY_KINDS = ("sc14480", "qspi", "ram") + tuple(PARALLEL_KINDS)

MEMORY_HELP = """memories (--flash KIND[@BASE][:SIZE], numbers like 0x60000000):
  sc14480       SC14480 internal flash, 0x0F0000-0x1AFFFF in three 256 KiB blocks
                (unlock 0x0F5554/0x0FAAA8, 0x135554/0x13AAA8, 0x175554/0x17AAA8), 1 KiB
                sectors below 0x170000 and 512-byte sectors above, a 256-byte info block at
                0x0F0000 (read and written while the mode selects it, bits 0x80/0x40), and
                the control register at 0xFF7400: the mode written last, plus busy bits
                0x20 (about 2 ms after each command write), 0x10 (info write) and 0x100
                (erase 8 ms sector / 30 ms block, program 1 ms); writes while busy, a wrong
                unlock, a mode that does not select the block or PROG_FLASH_REQ outside mode
                0x0D are recorded as flash_error and change nothing. Default for type 4.
  cfi           16-bit CFI flash, 2 MiB, manufacturer 0xC2 device 0x2249, command set 2,
                regions 8 x 8 KiB + 31 x 64 KiB (mixed sizes). Default for types 5, 9.
  cfi-uniform   1 MiB, 256 x 4 KiB, manufacturer 0x01 device 0x227E (so the PC erases with 0x50)
  cfi-retry     like cfi-uniform (manufacturer 0x20, device 0x22C4) but the CFI query works
                only as a single 0x98 at word 0x55, not after the unlock cycles
  cfi-none      JEDEC ID 0x89/0x8891, no CFI answer at all
  cfi-noregions CFI answer with no erase regions (manufacturer 0xC2, device 0x22A8)
  sst-1m        SST part 0xBF/0x233A, 1 MiB, 4 KiB sectors, 64 KiB blocks
  sst-2m        SST part 0xBF/0x234E, 2 MiB
  qspi          memory-mapped QSPI flash, 1 MiB, 4 KiB sectors, manufacturer 0xC8 device
                0x4015; at 0x000F0000 (type 6), 0xBE000000 (11), 0x60000000 (12, 13). Default
                for types 6, 11, 12, 13. --qspi-sector BYTES sets another sector size.
  ram           RAM (reads 0x00 until written), 1 MiB at 0x01000000
Parallel flashes sit at 0x01000000 unless @BASE says otherwise. Erased flash reads 0xFF;
programming gives old AND new, so data over a missed erase fails the CRC check."""


def make_memory(spec, target, record, busy_stuck=0, qspi_sector=0x1000):
    """A memory model from KIND[@BASE][:SIZE] (numbers in C notation, e.g. 0x60000000);
    qspi_sector is the sector size a QSPI flash has and reports."""
    head, _, size_text = spec.partition(":")
    kind, _, base_text = head.partition("@")
    if kind not in MEMORY_KINDS:
        raise ValueError(f"unknown memory kind {kind!r} (one of {', '.join(MEMORY_KINDS)})")
    try:
        base = int(base_text, 0) if base_text else None
        size = int(size_text, 0) if size_text else None
    except ValueError:
        raise ValueError(f"bad number in memory {spec!r}") from None
    if kind == "sc14480":
        if base is not None or size is not None:
            raise ValueError("the SC14480 internal flash has a fixed place (0x0F0000, 768 KiB)")
        lo, hi = Sc14480Flash.BLOCKS[0][0], Sc14480Flash.BLOCKS[-1][1]
        return Sc14480Flash(lo, hi - lo, record, busy_stuck=busy_stuck)
    if kind == "qspi":
        return QspiFlash(QSPI_BASE.get(target, 0x60000000) if base is None else base,
                         size or QSPI_SIZE, record, sector_size=qspi_sector)
    if kind == "ram":
        return Model(PARALLEL_BASE if base is None else base, size or RAM_SIZE, record)
    manufacturer, device, psize, regions, cmdset, cfi, sst = PARALLEL_KINDS[kind]
    if size is not None:
        raise ValueError(f"{kind} has a fixed size of {psize:#x}")
    return ParallelFlash(PARALLEL_BASE if base is None else base, record, manufacturer, device, psize,
                         regions, cmdset=cmdset, cfi=cfi, sst=sst, kind=kind)


class VirtualChip:
    """Runs the chip on `link` until `stop` is set or the line is dropped.

    target, freq   target type (4, 5, 6, 9, 11, 12, 13) and crystal index (0..4)
    memories       memory models (default: the type's usual flash)
    faults         a Faults instance
    record         called with keyword fields for every event (see the package docs)
    pace           every transfer takes its wire time at the current rate
    send_stx       the boot ROM announces itself with STX (a headset's MCU does not wait for it)
    check_lengths  the boot ROM and preloader refuse blocks of another length than the type's
    boot_rate      the boot ROM's rate (default: from type and crystal)
    id_bytes       bytes at the type's identification address instead of the defaults
    stand_in_rate  a PC rate taken as matching the chip's non-standard rates (uart.rates_match)
    chatter        a rate: the chip runs its application instead of its boot ROM and logs
                   text lines at that rate without a pause, ignoring what it receives
    """

    def __init__(self, link, target, freq, memories=None, faults=None, record=None, pace=False,
                 send_stx=True, check_lengths=True, boot_rate=None, id_bytes=None, stop=None,
                 stand_in_rate=None, chatter=None):
        if target not in ACCEPTED_TYPES:
            raise ValueError(f"target type {target} is not one the flash loader supports")
        if freq not in boot.BOOT_FACTOR:
            raise ValueError(f"crystal index {freq} is not 0..4")
        self.link = link
        self.target = target
        self.freq = freq
        self.faults = faults or Faults()
        self.record = record or (lambda **fields: None)
        self.stop = stop or threading.Event()
        self.hangup = threading.Event()  # set it to drop the line at once, like an unplug
        self.pace = pace
        self.stand_in_rate = stand_in_rate
        self.send_stx = send_stx
        self.check_lengths = check_lengths
        self.boot_rate = boot_rate or boot.boot_rate(target, freq)
        if memories is None:
            memories = [make_memory(DEFAULT_KIND[target], target, self.record, self.faults.busy_stuck)]
        id_addr, default_id = ID_BYTES[target]
        sparse = {id_addr + i: b for i, b in enumerate(default_id if id_bytes is None else id_bytes)}
        for reg, value in REGISTERS.items():
            sparse[reg], sparse[reg + 1] = value & 0xFF, value >> 8
        self.memory = MemoryMap(memories, sparse)
        self.boots = 0
        self.chatter = chatter

    def _expected(self, length):
        return length if self.check_lengths else None

    def run(self):
        """Boot ROM, preloader, flash loader; after a reset or jump the chip boots again."""
        uart = Uart(self.link, self.boot_rate, self.record, self.stop, self.pace, self.hangup,
                    self.stand_in_rate)
        try:
            if self.chatter:
                self._chatter(uart)
            while True:
                self._boot_once(uart)
        except Stopped:
            self.record(event="stop")
        except HungUp:
            self.record(event="stop", reason="hangup")

    def _chatter(self, uart):
        """The application's log: one line after the other at the chatter rate, each taking
        its wire time, until the chip is stopped."""
        uart.rate = self.chatter
        self.record(event="chatter", rate=self.chatter)
        n = 0
        while True:
            uart.check_stop()
            if uart.pc_backlog() >= CHATTER_BACKLOG_MAX:
                time.sleep(0.005)
                continue
            line = b"app: tick %08d rssi=-61 link=ok\r\n" % n
            n += 1
            uart.write(line)
            time.sleep(uart.wire_time(len(line)))

    def _boot_once(self, uart):
        self.boots += 1
        for m in self.memory.models:
            m.reset()
        uart.rate = self.boot_rate
        uart.drop_input()
        first_len = boot.FIRST_STAGE_LEN[self.target].get(self.freq)
        self.record(event="boot", target=self.target, freq=self.freq, rate=uart.rate,
                    expected=first_len, boots=self.boots)
        boot.BootRom(uart, self.record, self.faults, self._expected(first_len), self.send_stx).run()
        if self.target in boot.SECOND_STAGE_LEN:
            uart.rate = boot.preloader_start_rate(self.target, self.freq)
            self.record(event="preloader_start", rate=uart.rate)
            boot.Preloader(uart, self.record, self.faults,
                           self._expected(boot.SECOND_STAGE_LEN[self.target]), self.freq).run()
        else:
            uart.rate = boot.loader_start_rate(self.target, self.freq)
        loader = FlashLoader(uart, self.memory, self.record, self.faults, self.target, self.freq)
        while True:
            try:
                loader.run()
            except Leave as leave:
                self.record(event="leave", how=leave.how, **leave.fields)
                if not self.faults.keep_loader:
                    return
                # A board whose reset never reaches the chip: the loader stays, at its rate.
                self.record(event="loader_kept", rate=uart.rate)

    def models(self):
        return self.memory.models
