"""The real ZP4 binary programs, verifies, reads back and resets the virtual radio chip.

Every flash starts out holding random old contents, so a missed erase shows up: the chip
programs by AND like real NOR flash, and the bytes outside the erased areas must stay as
they were."""

import concurrent.futures
import json
import os
import random
import re
import signal
import stat
import subprocess
import threading
import time
import zlib

import pytest

from zp4chip import ZP4, make_hex, run_zp4, start_chip, stop_chip, zp4_command

pytestmark = pytest.mark.skipif(not ZP4, reason="ZP4_BIN not set")

# Where each memory model of the chip lives (base, size).
MEMORY = {
    "sc14480": (0x0F0000, 0xC0000),
    "cfi": (0x01000000, 0x200000),
    "cfi-uniform": (0x01000000, 0x100000),
    "cfi-retry": (0x01000000, 0x100000),
    "sst-1m": (0x01000000, 0x100000),
    "sst-2m": (0x01000000, 0x200000),
    "ram": (0x01000000, 0x100000),
}
QSPI_BASE = {6: 0x000F0000, 11: 0xBE000000, 12: 0x60000000, 13: 0x60000000}
QSPI_SIZE = 0x100000
US = {"chip": "/US=0", "sector": "/US=1", "sector-keep-info": "/US=3", "patch": "/US=4", "skip": "/US=6"}


def memory_of(target, flash):
    return (QSPI_BASE[target], QSPI_SIZE) if flash == "qspi" else MEMORY[flash]


def rnd(seed, n):
    return random.Random(repr(seed)).randbytes(n)


def erased_ranges(run):
    """(addr, len) of every erase and fill the chip did."""
    return [(r["addr"], r["len"]) for r in run.records
            if (r.get("event") == "erase" and r.get("how") != "info") or r.get("event") == "fill"]


def check_programmed(run, base, old, ranges, ram=False, name=""):
    """Memory = the file's bytes where it gave data, 0xFF elsewhere in the erased areas, the
    old contents everywhere else."""
    expect = bytearray(old)
    for addr, length in erased_ranges(run):
        expect[addr - base:addr - base + length] = b"\xff" * length
    for addr, data in ranges.items():
        expect[addr - base:addr - base + len(data)] = data
    end = max(a + len(d) for a, d in ranges.items())
    if ram and (end - min(ranges)) % 2 == 1:
        # Memory is written in 16-bit words: the word holding an odd image's last byte
        # carries 0xFF above it, which RAM keeps (flash ANDs it away).
        expect[end - base] = 0xFF
    got = run.flash
    assert len(got) == len(expect), run
    if got != bytes(expect):
        first = next(i for i in range(len(got)) if got[i] != expect[i])
        pytest.fail(f"{name}: memory differs first at {base + first:08X}: {got[first]:02X} != {expect[first]:02X}"
                    f"\n{run!r}")


# Per row: target, memory model, erase method, HEX tool, the file's ranges as offsets from the
# memory base with their lengths (gaps between them, odd lengths), extra ZP4 options.
KIND_ROWS = [
    ("SC14480 internal flash, chip erase", 4, "sc14480", "chip", "srec_cat",
     [(0x400, 3000), (0x2001, 100), (0x80000, 1500)], []),
    # The top region has 512-byte sectors: a 1 KiB sector there is erased in two halves,
    # also the one that starts the region at 0x170000.
    ("SC14480 internal flash, sector erase up to the top region", 4, "sc14480", "sector", "srec_cat",
     [(0x400, 3000), (0x2001, 100), (0x80000, 1500), (0x81403, 777)], []),
    # The chip erase covers every block the image touches (blocks start at 0x0F0000,
    # 0x130000 and 0x170000), wherever the image starts.
    ("SC14480 chip erase of an image reaching into the block at 0x130000", 4, "sc14480", "chip", "srec_cat",
     [(0x30000, 0x20000)], []),
    ("SC14480 chip erase of an image from the middle block into the top one", 4, "sc14480", "chip", "srec_cat",
     [(0x60000, 0x100), (0x8FF00, 0x200)], []),
    ("CFI flash with mixed sectors, chip erase", 5, "cfi", "chip", "objcopy", [(0, 70001)], []),
    ("CFI flash with mixed sectors, sector erase", 5, "cfi", "sector", "srec_cat",
     [(0, 5000), (0x9000, 333), (0x30000, 0x10000)], []),
    ("uniform CFI flash erased with command 0x50", 9, "cfi-uniform", "sector", "srec_cat",
     [(0x1000, 4097), (0x7FF0, 64)], []),
    ("CFI answer only to the plain query", 5, "cfi-retry", "chip", "srec_cat", [(0, 100), (0x5000, 9000)], []),
    ("SST 1 MiB part", 5, "sst-1m", "sector", "objcopy", [(0x3000, 0x2345)], []),
    ("SST 2 MiB part", 9, "sst-2m", "sector", "srec_cat", [(0, 10), (0x1F0000, 0x1000)], []),
    # /RAM=0 selects RAM (the help text reads the other way round).
    ("RAM, chip erase by fill", 5, "ram", "chip", "srec_cat", [(0, 3000), (0x1800, 5001)], ["/RAM=0"]),
    ("RAM, sector erase by fill", 9, "ram", "sector", "srec_cat", [(0x400, 1024), (0x4000, 99)], ["/RAM=0"]),
    ("QSPI flash of the SC14441", 6, "qspi", "chip", "srec_cat", [(0, 0x1800), (0x9000, 17)], []),
    ("QSPI flash of the MIPS chip", 11, "qspi", "sector", "srec_cat", [(0x2000, 0x3001), (0x8000, 2)], []),
    ("QSPI flash of the DA14195", 12, "qspi", "chip", "objcopy", [(0x10000, 0x4321)], []),
    ("QSPI flash of the DA14495", 13, "qspi", "sector", "srec_cat", [(0, 1), (0xFFF, 2)], []),
]


def test_programs_every_kind(tmp_path):
    # The runs mostly wait on the line, so they go side by side.
    def one(i, row):
        name, target, flash, method, tool, layout, extra = row
        base, size = memory_of(target, flash)
        old = rnd(name, size)
        ranges = {base + off: rnd((name, off), n) for off, n in layout}
        work = tmp_path / f"k{i}"
        work.mkdir()
        make_hex(work / "prog.hex", ranges, tool)
        run = run_zp4(work, target, ["/I=prog.hex", US[method], *extra], chip_args=["--flash", flash],
                      loads={base: old}, com=90 + i)
        return base, old, ranges, run

    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 2)) as pool:
        results = list(pool.map(lambda a: one(*a), enumerate(KIND_ROWS)))
    for row, (base, old, ranges, run) in zip(KIND_ROWS, results):
        name, flash = row[0], row[2]
        assert run.rc == 0, (name, run)
        assert "\nCRC32 OK" in run.out and "\nERROR CODE : 0000  Success" in run.out, (name, run)
        assert not [r for r in run.records if r.get("event") == "flash_error"], (name, run)
        check_programmed(run, base, old, ranges, ram=flash == "ram", name=name)
        assert f"Hex file start address..: {min(ranges):08X}" in run.out, (name, run)


# Programs with a uniform 4 KiB sector flash (QSPI of type 12) and reads the chip's record.
def program(tmp_path, method, layout, old=None, extra=(), target=12):
    base = QSPI_BASE[target]
    ranges = {base + off: data for off, data in layout.items()}
    make_hex(tmp_path / "prog.hex", ranges)
    loads = {base: old} if old is not None else None
    run = run_zp4(tmp_path, target, ["/I=prog.hex", US[method], *extra], chip_args=["--flash", "qspi"],
                  loads=loads)
    return run, base, ranges


def mail_addrs(run, name):
    return [r["addr"] for r in run.rx(name)]


def test_patch_method_leaves_unchanged_sectors_alone(tmp_path):
    # Sector 0 already holds the file's bytes, sector 1 is erased, sector 2 holds other data.
    data = rnd("patch", 0x3000)
    old = bytearray(rnd("patch-old", QSPI_SIZE))
    old[0:0x1000] = data[0:0x1000]
    old[0x1000:0x2000] = b"\xff" * 0x1000
    run, base, ranges = program(tmp_path, "patch", {0: data}, old=bytes(old))
    assert run.rc == 0, run
    check_programmed(run, base, old, ranges)
    assert [(r["addr"], r["len"]) for r in run.rx("CALC_CRC32_REQ")][:3] == \
        [(base, 0x1000), (base + 0x1000, 0x1000), (base + 0x2000, 0x1000)], run
    assert mail_addrs(run, "FLASH_ERASE_REQ") == [base + 0x2000], run
    written = sorted({a - (a - base) % 0x1000 for a in mail_addrs(run, "PROG_FLASH_REQ")})
    assert written == [base + 0x1000, base + 0x2000], run
    # The unchanged sector still belongs to the one CRC run over all three.
    assert [(r["addr"], r["len"]) for r in run.rx("CALC_CRC32_REQ")][3:] == [(base, 0x3000)], run


def test_patch_method_refused_on_mixed_sectors(tmp_path):
    ranges = {0x01000000: rnd("mixed", 100)}
    make_hex(tmp_path / "prog.hex", ranges)
    run = run_zp4(tmp_path, 5, ["/I=prog.hex", "/US=4"], chip_args=["--flash", "cfi"])
    assert run.rc == 47, run
    assert "ERROR CODE : 0047  PATCH_ERASE_METHOD not supported for this flash type (not uniform sector size)" \
        in run.out, run
    assert "### PATCH_ERASE_METHOD not supported for this flash type (not uniform sector size) ###" in run.log, run
    assert not run.rx("FLASH_ERASE_REQ") and not run.rx("PROG_FLASH_REQ"), run


def test_skip_method_erases_nothing_and_checks_one_crc(tmp_path):
    data = {0: rnd("skip", 0x1234), 0x5000: rnd("skip2", 10)}
    run, base, ranges = program(tmp_path, "skip", data)
    assert run.rc == 0, run
    assert "BEGIN ERASE" not in run.out and not run.rx("FLASH_ERASE_REQ"), run
    assert [(r["addr"], r["len"]) for r in run.rx("CALC_CRC32_REQ")] == [(base, 0x500A)], run
    assert re.search(r"CRC32 RESULT TgCrc32=([0-9A-F]{8}) FileCrc32=\1", run.out), run
    check_programmed(run, base, b"\xff" * QSPI_SIZE, ranges)


def test_crc_error_still_writes_the_dump(tmp_path):
    # Programming over old data without an erase leaves old AND new in the flash.
    base = 0x01000000
    old = rnd("old", 0x100000)
    ranges = {base + 0x2000: rnd("new", 0x801)}
    make_hex(tmp_path / "prog.hex", ranges)
    run = run_zp4(tmp_path, 9, ["/I=prog.hex", "/US=6", "/DUMP=1"], chip_args=["--flash", "cfi-uniform"],
                  loads={base: old})
    assert run.rc == 34, run
    assert "\nCRC32 ERROR" in run.out and "ERROR CODE : 0034  CRC32 Data error" in run.out, run
    assert re.search(r"TEXT_STRING_PROGRESS_EVENT=Crc Error file=[0-9A-F]{8} target=[0-9A-F]{8}\)", run.log), run
    # Dump.bin holds the programmed range as the flash reads now.
    assert (tmp_path / "Dump.bin").read_bytes() == run.flash[0x2000:0x2801], run
    # No reset after a failed run.
    assert not run.rx("WRITE_BMC_REG_REQ"), run


def test_sector_of_only_erased_data_is_erased_but_not_programmed(tmp_path):
    data = {0: rnd("ff", 0x1000), 0x1000: b"\xff" * 0x1000, 0x2000: rnd("ff2", 0x10)}
    old = rnd("ff-old", QSPI_SIZE)
    run, base, ranges = program(tmp_path, "sector", data, old=old)
    assert run.rc == 0, run
    assert mail_addrs(run, "FLASH_ERASE_REQ") == [base, base + 0x1000, base + 0x2000], run
    assert not [a for a in mail_addrs(run, "PROG_FLASH_REQ") if base + 0x1000 <= a < base + 0x2000], run
    check_programmed(run, base, old, ranges)


def test_used_sectors_0_1_3_give_two_crc_runs(tmp_path):
    data = {0: rnd("s0", 0x10), 0x1FF0: rnd("s1", 0x10), 0x3000: rnd("s3", 0x100)}
    run, base, _ = program(tmp_path, "sector", data)
    assert run.rc == 0, run
    assert [(r["addr"], r["len"]) for r in run.rx("CALC_CRC32_REQ")] == [(base, 0x2000), (base + 0x3000, 0x100)]


@pytest.mark.parametrize("method, info_touched", [("sector", True), ("sector-keep-info", False)])
def test_info_block_of_the_internal_flash(tmp_path, method, info_touched):
    ranges = {0x0F1000: rnd("info", 0x800)}
    make_hex(tmp_path / "prog.hex", ranges)
    run = run_zp4(tmp_path, 4, ["/I=prog.hex", US[method]], chip_args=["--flash", "sc14480"])
    assert run.rc == 0, run
    info_events = [r for r in run.records if r.get("how") == "info"]
    assert bool(info_events) == info_touched, run
    if info_touched:
        # The start address word follows the marker words.
        assert run.info[4:8] == (0x5070).to_bytes(4, "little"), run
        assert run.info[8:12] == (0x5373).to_bytes(4, "little"), run
        assert run.info[12:16] == (0x0F1000 >> 8).to_bytes(4, "little"), run
    else:
        assert run.info == b"\xff" * len(run.info), run


def two_range_file(tmp_path, base):
    ranges = {base + 0x100: rnd("v1", 0x300), base + 0x8000: rnd("v2", 0x1001)}
    make_hex(tmp_path / "prog.hex", ranges)
    return ranges


@pytest.mark.parametrize("differ, rc, text", [(False, 0, "VERIFICATION OK"), (True, 34, "## VERIFICATION NOT OK ##")])
def test_verify(tmp_path, differ, rc, text):
    base = 0x60000000
    ranges = two_range_file(tmp_path, base)
    flash = bytearray(rnd("v-old", QSPI_SIZE))
    for addr, data in ranges.items():
        flash[addr - base:addr - base + len(data)] = data
    if differ:
        flash[0x150] ^= 0x01  # inside the first range only
    run = run_zp4(tmp_path, 12, ["/VERIFY=prog.hex"], chip_args=["--flash", "qspi"], loads={base: bytes(flash)})
    assert run.rc == rc, run
    assert "\n" + text in run.out, run
    crcs = [(r["addr"], r["len"]) for r in run.rx("CALC_CRC32_REQ")]
    assert crcs == [(base + 0x100, 0x300), (base + 0x8000, 0x1001)], run
    if differ:
        local = zlib.crc32(ranges[base + 0x100])
        assert re.search(rf"Address={base + 0x100:08X} Length=00000300 : {local:08X} != [0-9A-F]{{8}}", run.out), run
    for name in ("FLASH_ERASE_REQ", "PROG_FLASH_REQ", "WRITE_BMC_REG_REQ", "JUMP_TO_ADDR_REQ"):
        assert not run.rx(name), (name, run)
    assert run.flash == bytes(flash), run


def test_late_confirmations_never_answer_another_request(tmp_path):
    # The third program request is confirmed 800 ms late, after its 700 ms time-out, and its
    # resend is confirmed 50 ms after that, when the PC already waits for the next request's
    # answer. Each request must be confirmed by its own answer; the other one is stale.
    base = 0x01000000
    old = rnd("late-old", 0x100000)
    ranges = {base: rnd("late", 0x4000)}
    make_hex(tmp_path / "prog.hex", ranges)
    run = run_zp4(tmp_path, 5, ["/I=prog.hex", "/US=1"],
                  chip_args=["--flash", "cfi-uniform", "--mail-fault", "PROG_FLASH_REQ:delay,ms=800,after=2",
                             "--mail-fault", "PROG_FLASH_REQ:delay,ms=50,after=3"],
                  loads={base: old})
    assert run.rc == 0, run
    check_programmed(run, base, old, ranges)
    current, stale = None, 0
    for entry in re.split(r"\n(?=\[\d{6} \(\d{5}\)\] )", run.log):
        req = re.match(r"\[[^]]*\] PROG_FLASH_REQ  Addr=([0-9A-F]{8})", entry)
        cfm = re.match(r"\[[^]]*\] PROG_FLASH_CFM  Addr=([0-9A-F]{8})", entry)
        if req:
            current = req.group(1)
        elif cfm and "## Stale confirmation dropped ##" in entry:
            stale += 1
        elif cfm:
            assert cfm.group(1) == current, (entry, run)
    assert stale == 1, run
    assert len(run.rx("PROG_FLASH_REQ")) == 8 + 1, run

def test_read_back_of_the_whole_qspi_flash(tmp_path):
    old = rnd("rb", QSPI_SIZE)
    run = run_zp4(tmp_path, 12, ["/READ=(out.bin,60000000,0)"], chip_args=["--flash", "qspi"],
                  loads={0x60000000: old})
    assert run.rc == 0, run
    assert (tmp_path / "out.bin").read_bytes() == old, run
    assert "\nEND READ BACK" in run.out, run


def test_read_back_of_0x801_bytes(tmp_path):
    old = rnd("rb801", 0x100000)
    run = run_zp4(tmp_path, 5, ["/READ=(out.bin,01000000,801)"], chip_args=["--flash", "cfi-uniform"],
                  loads={0x01000000: old})
    assert run.rc == 0, run
    assert (tmp_path / "out.bin").read_bytes() == old[:0x801], run
    assert [(r["addr"], r["count"]) for r in run.rx("READ_MEM16_REQ") if r["count"] == 1024] == \
        [(0x01000000, 1024), (0x01000800, 1024)], run


def test_dump_without_flash_information_reads_the_programmed_range(tmp_path):
    # A parallel flash loader does not answer READ_PROPRIETARY_DATA_REQ: Dump.bin gets
    # exactly the programmed range.
    ranges = {0x01001000: rnd("dump", 0x1500)}
    make_hex(tmp_path / "prog.hex", ranges)
    run = run_zp4(tmp_path, 9, ["/I=prog.hex", "/US=1", "/DUMP=1"], chip_args=["--flash", "cfi-uniform"])
    assert run.rc == 0, run
    assert (tmp_path / "Dump.bin").read_bytes() == ranges[0x01001000], run


PREVIOUS = b"the previous read-back\n" * 64


def leftovers(work):
    """Files a read-back left beside its target."""
    return sorted(p.name for p in work.iterdir() if p.name.endswith(".part"))


# What a read-back of size 0, or a dump, reads: target, memory, chip and ZP4 options, the
# file, and the expected file as (offset from the memory base, length) of the memory after
# the run. The HEX file (when given) holds 0x1234 bytes at offset 0x2000.
WHOLE_FLASH_ROWS = [
    ("CFI flash: its device size", 5, "cfi-uniform", ["/READ=(back.bin,01000000,0)"], "back.bin", (0, 0x100000)),
    ("SST part: the size its ID names", 9, "sst-1m", ["/READ=(back.bin,01000000,0)"], "back.bin", (0, 0x100000)),
    ("SC14480: the 5 Mbit its MEM_SIZE_ID names", 4, "sc14480", ["/READ=(back.bin,0F0000,0)"], "back.bin",
     (0, 0xA0000)),
    # With a HEX file: the flash loader's TotalSize where it gives one, else the programmed
    # range (this flash loader does not answer the flash information request).
    ("QSPI flash after programming: its TotalSize", 12, "qspi", ["/I=prog.hex", "/US=1", "/READ=(back.bin,60000000,0)"],
     "back.bin", (0, 0x100000)),
    ("CFI flash after programming: the programmed range", 9, "cfi-uniform",
     ["/I=prog.hex", "/US=1", "/READ=(back.bin,01000000,0)"], "back.bin", (0x2000, 0x1234)),
    # A dump without a HEX file: the whole flash from where the type's flash starts.
    ("dump of the QSPI flash without a HEX file", 12, "qspi", ["/DUMP=1"], "Dump.bin", (0, 0x100000)),
    ("dump of the SC14480 flash without a HEX file", 4, "sc14480", ["/DUMP=1"], "Dump.bin", (0, 0xA0000)),
]


def test_read_back_of_size_0_reads_the_whole_flash(tmp_path):
    def one(i, row):
        name, target, flash, opts, *_ = row
        base, size = memory_of(target, flash)
        work = tmp_path / f"w{i}"
        work.mkdir()
        make_hex(work / "prog.hex", {base + 0x2000: rnd(name, 0x1234)})
        return run_zp4(work, target, opts, chip_args=["--flash", flash], loads={base: rnd((name, "old"), size)},
                       com=110 + i)

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        runs = list(pool.map(lambda a: one(*a), enumerate(WHOLE_FLASH_ROWS)))
    for i, (row, run) in enumerate(zip(WHOLE_FLASH_ROWS, runs)):
        name, _, _, _, file, (offset, length) = row
        assert run.rc == 0, (name, run)
        back = (tmp_path / f"w{i}" / file).read_bytes()
        assert back == run.flash[offset:offset + length], (name, len(back), run)
        # The range read is checked by the target's CRC before the file is kept.
        crc = [r for r in run.rx("CALC_CRC32_REQ") if r["len"] == length]
        assert crc and crc[-1]["addr"] == memory_of(row[1], row[2])[0] + offset, (name, run)


# Read-backs of size 0 (or a dump) that cannot know what to read: target, memory, chip and
# ZP4 options, code, error text, the line that names the cause.
NO_SIZE_ROWS = [
    ("RAM has no size", 5, "ram", ["/RAM=0", "/READ=(back.bin,01000000,0)"], 33, "0033  Unsupported flash type",
     "### Read-back size 0: RAM has no size, so the whole flash has no known size ###"),
    ("parallel flash without CFI", 9, "cfi-none", ["/READ=(back.bin,01000000,0)"], 37,
     "0037  Unknown external flash type",
     "### Read-back size 0: the parallel flash gave no CFI answer, so the whole flash has no known size ###"),
    ("SC14480 without internal flash", 4, "sc14480", ["--id", "34383003771100", "/READ=(back.bin,0F0000,0)"], 33,
     "0033  Unsupported flash type",
     "### Read-back size 0: MEM_SIZE_ID names no internal flash, so the whole flash has no known size ###"),
    ("QSPI flash loader that gives no flash size", 12, "qspi",
     ["--mail-fault", "READ_PROPRIETARY_DATA_REQ:silent,times=0", "/READ=(back.bin,60000000,0)"], 33,
     "0033  Unsupported flash type",
     "### Read-back size 0: the flash loader did not tell the flash size, so the whole flash has no known size ###"),
    ("dump without a HEX file of a flash loader that gives no flash size", 12, "qspi",
     ["--mail-fault", "READ_PROPRIETARY_DATA_REQ:silent,times=0", "/DUMP=1"], 33, "0033  Unsupported flash type",
     "### Read-back size 0: the flash loader did not tell the flash size, so the whole flash has no known size ###"),
    ("dump without a HEX file of a parallel flash", 5, "cfi-uniform", ["/DUMP=1"], 33, "0033  Unsupported flash type",
     "### Dump: without a HEX file only a flash at a fixed address can be dumped, and this type's is not: "
     "give /READ=(file,start,0) ###"),
]


def test_read_back_without_a_known_size_fails_and_keeps_the_previous_file(tmp_path):
    def one(i, row):
        name, target, flash, options, *_ = row
        work = tmp_path / f"n{i}"
        work.mkdir()
        for f in ("back.bin", "Dump.bin"):
            (work / f).write_bytes(PREVIOUS)
        chip_args = [o for o in options if not o.startswith("/")]
        zp4_args = [o for o in options if o.startswith("/")]
        return run_zp4(work, target, zp4_args, chip_args=["--flash", flash, *chip_args], com=120 + i)

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        runs = list(pool.map(lambda a: one(*a), enumerate(NO_SIZE_ROWS)))
    for i, (row, run) in enumerate(zip(NO_SIZE_ROWS, runs)):
        name, _, _, _, code, text, line = row
        work = tmp_path / f"n{i}"
        assert run.rc == code, (name, run)
        assert "\nERROR CODE : " + text in run.out and "Success" not in run.out, (name, run)
        assert "\n" + line in run.out, (name, run)
        assert (work / "back.bin").read_bytes() == PREVIOUS and (work / "Dump.bin").read_bytes() == PREVIOUS, name
        assert not leftovers(work), (name, leftovers(work))
        assert not run.rx("READ_MEM16_REQ") or all(r["count"] == 1 for r in run.rx("READ_MEM16_REQ")), (name, run)


# The dump holds the programmed range on every target: target, memory, the file's ranges as
# offsets from the memory base.
DUMP_ROWS = [
    ("QSPI flash of the DA14195", 12, "qspi", {0x3000: 0x1801}),
    ("QSPI flash of the SC14441", 6, "qspi", {0x1000: 0x800, 0x4000: 0x10}),
    ("SC14480 internal flash", 4, "sc14480", {0x10000: 0x900}),
    ("CFI flash", 5, "cfi", {0x2000: 0x333}),
]


def test_dump_holds_the_programmed_range_on_every_target(tmp_path):
    def one(i, row):
        name, target, flash, layout = row
        base, size = memory_of(target, flash)
        work = tmp_path / f"d{i}"
        work.mkdir()
        make_hex(work / "prog.hex", {base + off: rnd((name, off), n) for off, n in layout.items()})
        return run_zp4(work, target, ["/I=prog.hex", "/US=1", "/DUMP=1"], chip_args=["--flash", flash],
                       loads={base: rnd((name, "old"), size)}, com=130 + i)

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        runs = list(pool.map(lambda a: one(*a), enumerate(DUMP_ROWS)))
    for i, (row, run) in enumerate(zip(DUMP_ROWS, runs)):
        name, _, _, layout = row
        first, last = min(layout), max(o + n for o, n in layout.items())
        assert run.rc == 0, (name, run)
        assert (tmp_path / f"d{i}" / "Dump.bin").read_bytes() == run.flash[first:last], (name, run)


def test_failed_read_back_keeps_the_previous_file(tmp_path):
    # The flash loader stops answering after three chunks: the run ends with 1 as before,
    # and the file of the previous read-back is still there, whole.
    (tmp_path / "back.bin").write_bytes(PREVIOUS)
    run = run_zp4(tmp_path, 5, ["/READ=(back.bin,01000000,10000)"],
                  chip_args=["--flash", "cfi-uniform", "--mail-fault", "READ_MEM16_REQ:silent,after=3,times=0"])
    assert run.rc == 1, run
    assert "\nERROR CODE : 0001  Communication with target failed" in run.out, run
    assert (tmp_path / "back.bin").read_bytes() == PREVIOUS
    assert not leftovers(tmp_path), leftovers(tmp_path)


def chunks_read(record):
    """READ_MEM16_REQ of a whole chunk the chip has received so far."""
    if not record.exists():
        return 0
    return sum(1 for line in record.read_text().splitlines()
               if '"READ_MEM16_REQ' in line and json.loads(line).get("count") == 1024)


def test_read_back_killed_part_way_leaves_the_previous_file(tmp_path):
    # ZP4 is killed at points spread over a read-back of 512 KiB (256 chunks): once the chip
    # has been asked for 1, 50, 150 and 220 of them. Each time the previous file is still
    # there, whole (unless the run got to its end before the kill: then it holds the flash).
    old = rnd("kill", 0x100000)
    for i, chunks in enumerate((1, 50, 150, 220)):
        work = tmp_path / f"k{i}"
        work.mkdir()
        (work / "back.bin").write_bytes(PREVIOUS)
        chip = start_chip(work, 5, ["--flash", "cfi-uniform"], com=140 + i, loads={0x01000000: old})
        try:
            cmd, env = zp4_command(work, 5, ["/READ=(back.bin,01000000,80000)"], com=140 + i)
            zp4 = subprocess.Popen(cmd, cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
            end = time.monotonic() + 60
            while chunks_read(work / "chip.jsonl") < chunks and zp4.poll() is None and time.monotonic() < end:
                time.sleep(0.01)
            if zp4.poll() is None:
                os.kill(zp4.pid, signal.SIGKILL)
            completed = zp4.wait(timeout=30) == 0
        finally:
            stop_chip(chip)
        expected = old[:0x80000] if completed else PREVIOUS
        assert (work / "back.bin").read_bytes() == expected, f"killed after {chunks} chunks"
    run = run_zp4(tmp_path / "k0", 5, ["/READ=(back.bin,01000000,80000)"], chip_args=["--flash", "cfi-uniform"],
                  loads={0x01000000: old}, com=150)
    assert run.rc == 0, run
    assert (tmp_path / "k0" / "back.bin").read_bytes() == old[:0x80000]

# A read-back whose answers are well formed but carry wrong data: chip options. The target's
# CRC of the range tells, and the previous file stays.
WRONG_DATA_ROWS = [
    ("a weak bit on the read path", ["--weak-bit", "0x60000123"]),
    ("one wrong answer", ["--mail-fault", "READ_MEM16_REQ:data,after=1"]),
]


@pytest.mark.parametrize("what, chip_args", WRONG_DATA_ROWS, ids=[r[0] for r in WRONG_DATA_ROWS])
def test_read_back_with_wrong_data_ends_with_the_crc_error_and_keeps_the_file(tmp_path, what, chip_args):
    (tmp_path / "back.bin").write_bytes(PREVIOUS)
    run = run_zp4(tmp_path, 12, ["/READ=(back.bin,60000000,1801)"], chip_args=["--flash", "qspi", *chip_args],
                  loads={QSPI_BASE[12]: rnd(what, 0x2000)})
    assert run.rc == 34, run
    assert "\nERROR CODE : 0034  CRC32 Data error" in run.out, run
    assert re.search(r"\n### Read-back CRC error: file [0-9A-F]{8}, target [0-9A-F]{8} \(00001801 bytes from "
                     r"60000000\) ###\n", run.out), run
    assert (tmp_path / "back.bin").read_bytes() == PREVIOUS
    assert not leftovers(tmp_path), leftovers(tmp_path)


def without_progress(out):
    """Standard output without the progress lines the console writes between the chunks."""
    return re.sub(rb"PROGRESS : [0-9A-F]{8},[0-9A-F]{8},[0-9A-F]{8} \(\d{3}\)\n", b"", out)


def read_back_args(target):
    return [f"/READ=({target},60000000,1801)"]


@pytest.mark.skipif(bool(os.environ.get("ZP4_UNDER_WINE")), reason="FIFOs and links are POSIX files")
def test_read_back_into_a_fifo_a_link_and_standard_output(tmp_path):
    # A FIFO is written straight through (a reader gets the bytes, the FIFO stays); a link is
    # followed and the file it points to replaced (the link stays); standard output gets the
    # bytes among the console's lines, also when it is a file.
    old = rnd("targets", 0x2000)
    flash = {QSPI_BASE[12]: old}
    fifo = tmp_path / "pipe1"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()), daemon=True)
    reader.start()
    run = run_zp4(tmp_path / "f", 12, read_back_args(fifo), chip_args=["--flash", "qspi"], loads=flash)
    reader.join(30)
    assert run.rc == 0, run
    assert got == [old[:0x1801]] and stat.S_ISFIFO(os.lstat(fifo).st_mode)

    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "real.bin").write_bytes(PREVIOUS)
    (tmp_path / "back.bin").symlink_to(tmp_path / "data" / "real.bin")
    run = run_zp4(tmp_path / "l", 12, read_back_args(tmp_path / "back.bin"), chip_args=["--flash", "qspi"],
                  loads=flash)
    assert run.rc == 0, run
    assert (tmp_path / "back.bin").is_symlink() and (tmp_path / "data" / "real.bin").read_bytes() == old[:0x1801]
    assert not leftovers(tmp_path / "data"), leftovers(tmp_path / "data")

    run = run_zp4(tmp_path / "s", 12, read_back_args("/dev/stdout"), chip_args=["--flash", "qspi"], loads=flash)
    assert run.rc == 0, run
    assert old[:0x1801] in without_progress(run.raw_out), run
    # Standard output redirected to a file: the console's lines and the bytes both stay in it.
    out = tmp_path / "console.txt"
    chip = start_chip(tmp_path / "r", 12, ["--flash", "qspi"], loads=flash)
    try:
        cmd, env = zp4_command(tmp_path / "r", 12, read_back_args("/dev/stdout"))
        with open(out, "wb") as fh:
            rc = subprocess.run(cmd, cwd=tmp_path / "r", env=env, stdin=subprocess.DEVNULL, stdout=fh,
                                stderr=subprocess.DEVNULL, timeout=120).returncode
    finally:
        stop_chip(chip)
    assert rc == 0
    text = out.read_bytes()
    assert old[:0x1801] in without_progress(text) and b"ERROR CODE : 0000  Success" in text
    assert text.startswith(b"\n+-----")  # the console's first line is still there


def test_read_back_file_that_cannot_be_created(tmp_path):
    (tmp_path / "out.bin").mkdir()  # a directory in the file's place
    run = run_zp4(tmp_path, 12, ["/READ=(out.bin,60000000,10)"], chip_args=["--flash", "qspi"])
    assert run.rc == 36, run
    assert "ERROR CODE : 0036  Creating binary file for read back data failed" in run.out, run


# target, memory, options, the reset mails expected (name, field, value) in order.
RESET_ROWS = [
    ("software reset", 4, "sc14480", ["/RESETMODE=0"], [("WRITE_BMC_REG_REQ", 0xFF5004, 0x0080)]),
    ("power off clears bit 0", 4, "sc14480", ["/RESETMODE=1"], [("WRITE_BMC_REG_REQ", 0xFF4812, 0x0002)]),
    ("power off on the SC14441 clears bits 0 and 1", 6, "qspi", ["/RESETMODE=1"],
     [("WRITE_BMC_REG_REQ", 0xFF4812, 0x0000)]),
    ("jump to the start address", 5, "cfi-uniform", ["/RESETMODE=2"], [("JUMP_TO_ADDR_REQ", 0x01000000, None)]),
    ("no reset", 9, "cfi-uniform", ["/RESETMODE=3"], []),
    ("RAM always jumps", 5, "ram", ["/RESETMODE=0", "/RAM=0"], [("JUMP_TO_ADDR_REQ", 0x01000000, None)]),
    ("never for the MIPS chip", 11, "qspi", ["/RESETMODE=1"], []),
    ("never for the DA14195", 12, "qspi", ["/RESETMODE=0"], []),
    ("never for the DA14495", 13, "qspi", ["/RESETMODE=2"], []),
]


def test_reset_modes(tmp_path):
    def one(i, row):
        name, target, flash, opts, _ = row
        base, _ = memory_of(target, flash)
        work = tmp_path / f"r{i}"
        work.mkdir()
        make_hex(work / "prog.hex", {base: rnd(name, 0x400)})
        return run_zp4(work, target, ["/I=prog.hex", "/US=1", *opts], chip_args=["--flash", flash], com=30 + i)

    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 2)) as pool:
        runs = list(pool.map(lambda a: one(*a), enumerate(RESET_ROWS)))
    for row, run in zip(RESET_ROWS, runs):
        name, target, _, _, expected = row
        assert run.rc == 0, (name, run)
        got = [(r["name"].strip(), r.get("reg", r.get("addr")), r.get("value"))
               for r in run.rx() if r["name"].strip() in ("WRITE_BMC_REG_REQ", "JUMP_TO_ADDR_REQ")]
        assert got == expected, (name, run)
        if expected and expected[0][1] == 0xFF4812:
            # The register is read before it is written back.
            assert 0xFF4812 in mail_addrs(run, "READ_MEM16_REQ"), (name, run)


# target, memory, chip and ZP4 options, file ranges, code, error text, log line
FAILURE_ROWS = [
    # The flash is queried at its hard-coded start; the image starts inside a sector.
    ("start not on a sector boundary", 9, "cfi-uniform", ["/STARTADDRESS=01000000"], {0x01000010: 16}, 30,
     "0030  Flash start address, out of range (not inside flash area)",
     "### Offset address error : Start=01000010 Min Sector=00001000 ###"),
    ("CFI flash without erase regions", 5, "cfi-noregions", [], {0x01000000: 16}, 31, "0031  CFI blocksize = 0 ",
     "No erase blocking (bulk erase only)"),
    ("internal flash stays busy", 4, "sc14480", ["--busy-stuck", "0x20"], {0x0F0400: 16}, 35,
     "0035  Waiting for bit change in Flash control register timeout", None),
    ("parallel flash without CFI", 5, "cfi-none", [], {0x01000000: 16}, 37, "0037  Unknown external flash type",
     "### UNKNOWN EXTERNAL FLASH ###"),
]


def test_failures_end_with_their_codes(tmp_path):
    def one(i, row):
        name, target, flash, options, layout, *_ = row
        work = tmp_path / f"f{i}"
        work.mkdir()
        make_hex(work / "prog.hex", {a: rnd(name, n) for a, n in layout.items()})
        chip_args = [o for o in options if not o.startswith("/")]
        zp4_args = [o for o in options if o.startswith("/")]
        return run_zp4(work, target, ["/I=prog.hex", "/US=1", *zp4_args], chip_args=["--flash", flash, *chip_args],
                       com=50 + i)

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        runs = list(pool.map(lambda a: one(*a), enumerate(FAILURE_ROWS)))
    for row, run in zip(FAILURE_ROWS, runs):
        name, _, _, _, _, code, text, line = row
        assert run.rc == code, (name, run)
        assert "\nERROR CODE : " + text in run.out, (name, run)
        if line:
            assert f"TEXT_STRING_PROGRESS_EVENT={line})" in run.log, (name, run)
        if "/STARTADDRESS=01000000" in row[3]:
            assert "\nMemory map start........: 01000000" in run.out, (name, run)
        assert not run.rx("PROG_FLASH_REQ"), (name, run)
        # No reset after a failed run.
        assert not run.rx("WRITE_BMC_REG_REQ"), (name, run)


# Refused before anything is erased, with both sizes named: target, chip options, ZP4
# options, the file's ranges (address: length), code, error text, the log's text line.
REFUSED_ROWS = [
    # A 32 MiB image on a 2 MiB QSPI flash (the file is sparse: a start and an end).
    ("image larger than the QSPI flash", 12, ["--flash", "qspi:0x200000"], ["/US=0"],
     {0x60000000: 64, 0x61FFFFF0: 16}, 30, "0030  Flash start address, out of range (not inside flash area)",
     "### Image larger than the flash: image 02000000 bytes from 60000000, flash 00200000 bytes ###"),
    # The flash start given lower than the file: the image ends 16 bytes beyond the 1 MiB.
    ("image beyond the end of a CFI flash", 9, ["--flash", "cfi-uniform"], ["/US=1", "/STARTADDRESS=01000000"],
     {0x01001000: 0x100, 0x010FFFF0: 0x20}, 30, "0030  Flash start address, out of range (not inside flash area)",
     "### Image larger than the flash: image 000FF010 bytes from 01001000, flash 00100000 bytes ###"),
    # The sector table would hold one entry per 16 bytes of the image.
    ("sector size below 256 bytes", 12, ["--flash", "qspi", "--qspi-sector", "16"], ["/US=1"],
     {0x60000000: 0x100}, 33, "0033  Unsupported flash type",
     "### Sector size 00000010 bytes below the smallest flash sector (00000100 bytes) ###"),
    # A HEX file made without the flash's address offset (objcopy without --change-addresses).
    ("image below the QSPI flash", 12, ["--flash", "qspi"], ["/US=1"], {0: 0x100}, 30,
     "0030  Flash start address, out of range (not inside flash area)",
     "### Image outside the flash: image 00000000-000000FF, flash 60000000-600FFFFF ###"),
    ("image below the SC14480 internal flash", 4, ["--flash", "sc14480"], ["/US=0"], {0x400: 0x400}, 30,
     "0030  Flash start address, out of range (not inside flash area)",
     "### Image outside the flash: image 00000400-000007FF, flash from 000F0000 ###"),
    ("image beyond the end of the QSPI flash", 11, ["--flash", "qspi"], ["/US=1"], {0xBE100000: 0x10}, 30,
     "0030  Flash start address, out of range (not inside flash area)",
     "### Image outside the flash: image BE100000-BE10000F, flash BE000000-BE0FFFFF ###"),
    ("read-back range larger than the flash", 12, ["--flash", "qspi:0x200000"], ["/READ=(out.bin,60000000,400000)"],
     {}, 30, "0030  Flash start address, out of range (not inside flash area)",
     "### Read-back range larger than the flash: 00400000 bytes from 60000000, flash 00200000 bytes ###"),
]


def test_refused_before_anything_is_erased(tmp_path):
    def one(i, row):
        name, target, chip_args, options, layout, *_ = row
        work = tmp_path / f"x{i}"
        work.mkdir()
        args = list(options)
        if layout:
            make_hex(work / "prog.hex", {a: rnd(name, n) for a, n in layout.items()})
            args.insert(0, "/I=prog.hex")
        (work / "out.bin").write_bytes(b"previous")
        return run_zp4(work, target, args, chip_args=chip_args, com=60 + i)

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        runs = list(pool.map(lambda a: one(*a), enumerate(REFUSED_ROWS)))
    for i, (row, run) in enumerate(zip(REFUSED_ROWS, runs)):
        name, _, _, _, _, code, text, line = row
        assert run.rc == code, (name, run)
        assert "\nERROR CODE : " + text in run.out, (name, run)
        assert f"TEXT_STRING_PROGRESS_EVENT={line})" in run.log, (name, run)
        for mail in ("FLASH_ERASE_REQ", "PROG_FLASH_REQ", "FILL_MEM16_REQ"):
            assert not run.rx(mail), (name, mail, run)
        assert "BEGIN READ BACK" not in run.out, (name, run)
        assert (tmp_path / f"x{i}" / "out.bin").read_bytes() == b"previous", (name, run)


def test_identification_lines_and_chip_select(tmp_path):
    # For an image from 0x01000000 of 0x40000 bytes the chip select size code is 10.
    ranges = {0x01000000: rnd("cs", 0x10), 0x0103FFF0: rnd("cs2", 0x10)}
    make_hex(tmp_path / "prog.hex", ranges)
    run = run_zp4(tmp_path, 5, ["/I=prog.hex", "/US=1", "/P=RD32(ff0054)"], chip_args=["--flash", "cfi"])
    assert run.rc == 0, run
    for line in ("DEVICE TYPE = 450", "SWC         = 01", "REVISION    = A (0x41)", "CONFIG      = 000000",
                 "ManufacturerID..........: 00C2", "DeviceID................: 2249",
                 "Max Sector/Block size...: 00010000 bytes", "Min Sector/Block size...: 00002000 bytes",
                 "Flash size..............: 00200000 bytes", "Hex file program size...: 00040000"):
        assert "\n" + line in run.out, (line, run)
    writes = [(r["addr"], r.get("data")) for r in run.rx("WRITE_MEM32_REQ")]
    assert writes[:2] == [(0xFF0054, "4a000000"), (0xFF0014, "00000001")], run
    cfg = run.rx("WRITE_CONFIG_REQ")[0]
    assert (cfg["config"], cfg["offset"], cfg["first"], cfg["second"]) == (1, 0x01000000, 0xAAAA, 0x5554), run
    # The patch code's read runs after the set-up and before the flash is queried.
    names = [r["name"].strip() for r in run.rx()]
    assert names.index("READ_MEM32_REQ") > names.index("WRITE_CONFIG_REQ"), run
    assert re.search(r"\] READ_MEM32_REQ +Addr=00FF0054, Lg=0001 ", run.log), run


# target, memory, identification bytes (None: the chip's own), lines the run must show.
IDENT_ROWS = [
    ("SC14480 with flash", 4, "sc14480", "34383050201300",
     ["DEVICE TYPE = 480", "MEM_SIZE_ID = 0x50 = 5 Mbit FLASH/No ROM", "REVISION    = 0x20 (BxM)",
      "CHIP_TEST1  = 0x13 (ES8 FLASH)", "CHIP_TEST2  = 0x00"]),
    ("SC14480 ROM part, unknown revision", 4, "sc14480", "34383003771100",
     ["MEM_SIZE_ID = 0x03 = No FLASH/3.5 Mbit ROM", "REVISION    = 0x77 (???)", "CHIP_TEST1  = 0x11 (ES6 FLASH)"]),
    ("SC14480 second variant", 4, "sc14480", "343831601CAABBCC",
     ["DEVICE TYPE = 481", "MEM_SIZE_ID = 0x60 = 6Mbit FLASH/No ROM", "REVISION    = 0x1C (AxL)",
      "CHIP_CONFIG1= 0xAA ", "CHIP_CONFIG2= 0xBB ", "CHIP_CONFIG3= 0xCC "]),
    ("SC14480 of another variant shows only its type", 4, "sc14480", "34383950201300", ["DEVICE TYPE = 489"]),
    ("SC14452", 9, "cfi-uniform", "3435320702", ["DEVICE TYPE       = 452", "CHIP_MEM_SIZE_REG = 07",
                                                 "REVISION          = B (0x02)"]),
    ("SC14441 with its QSPI flash", 6, "qspi", None,
     ["DEVICE TYPE = 441", "SWC         = 02", "REVISION    = A (0x41)", "CONFIG      = Q1A",
      "ManufacturerID..........: 00C8", "DeviceID................: 4015",
      "Max Sector size.........: 00001000 bytes", "Flash size..............: 00100000 bytes"]),
    ("MIPS chip", 11, "qspi", None, ["DEVICE TYPE = MIP", "REVISION    = A (0x41)", "CONFIG      = QSP"]),
    ("DA14495", 13, "qspi", None, ["DEVICE TYPE = 495", "CHIP_SWC    = 0x01", "DEVICE TYPE = 0x41 (A)"]),
    # A line feed or a zero among the registers' text bytes would split or cut the line.
    ("register bytes that are not text show as dots", 13, "qspi", "340A35010A",
     ["DEVICE TYPE = 4.5", "CHIP_SWC    = 0x01", "DEVICE TYPE = 0x0A (.)"]),
    ("a zero byte in the revision, CR LF in the configuration", 6, "qspi", "34343102000D0A51",
     ["DEVICE TYPE = 441", "SWC         = 02", "REVISION    = . (0x00)", "CONFIG      = ..Q"]),
    ("SST part: sizes from its ID", 5, "sst-2m", None,
     ["Max Sector/Block size...: 00010000 bytes", "Min Sector/Block size...: 00001000 bytes",
      "ManufacturerID..........: 00BF", "DeviceID................: 234E", "Flash size..............: 00200000 bytes"]),
    ("CFI answer on the second try", 9, "cfi-retry", None,
     ["ManufacturerID..........: 0020", "DeviceID................: 22C4", "Flash size..............: 00100000 bytes"]),
]


def test_identification_and_flash_information_lines(tmp_path):
    def one(i, row):
        name, target, flash, ident, _ = row
        base, _ = memory_of(target, flash)
        work = tmp_path / f"i{i}"
        work.mkdir()
        make_hex(work / "prog.hex", {base + 0x1000: rnd(name, 0x20)})
        chip_args = ["--flash", flash] + (["--id", ident] if ident else [])
        return run_zp4(work, target, ["/I=prog.hex", "/US=1"], chip_args=chip_args, com=70 + i)

    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 2)) as pool:
        runs = list(pool.map(lambda a: one(*a), enumerate(IDENT_ROWS)))
    for row, run in zip(IDENT_ROWS, runs):
        name, _, _, _, lines = row
        assert run.rc == 0, (name, run)
        for line in lines:
            assert "\n" + line + "\n" in run.out, (name, line, run)
            assert f"TEXT_STRING_PROGRESS_EVENT={line})" in run.log, (name, line, run)
    # A chip of another variant gets no decoded lines at all.
    assert "MEM_SIZE_ID" not in runs[3].out, runs[3]
