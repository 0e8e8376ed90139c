"""A second ZP4 run on a chip whose flash loader still runs from the first one (no power
cycle in between): the boot ROM stays silent, the loader answers at the run's rate, and the
run goes on without a download."""

import random
import subprocess
from pathlib import Path

import pytest

from zp4chip import ZP4, F_OPTION, make_hex, start_chip, stop_chip, zp4_command

pytestmark = pytest.mark.skipif(not ZP4, reason="ZP4_BIN not set")

SKIPPED = "flash loader already running: download skipped"
BASE = {5: 0x01000000, 12: 0x60000000}

# Per row: target, the chip's options, the second run's crystal option (None: detected).
ROWS = [
    # Types 11 to 13 are never reset: their loader simply stays.
    ("type 12, crystal given", 12, [], F_OPTION[0]),
    ("type 12, crystal to be detected", 12, [], None),
    # A board whose reset line does not reach the chip: the reset after the first run is
    # confirmed, the loader stays.
    ("type 5 without a working reset", 5, ["--flash", "cfi-uniform", "--keep-loader"], F_OPTION[0]),
]


def run(workdir, target, image, freq_option):
    make_hex(Path(workdir) / "prog.hex", {BASE[target]: image})
    cmd, env = zp4_command(workdir, target, ["/I=prog.hex", "/US=1"])
    if freq_option is None:
        cmd = [a for a in cmd if not a.startswith("/F=")]
    else:
        cmd = [a if not a.startswith("/F=") else f"/F={freq_option}" for a in cmd]
    return subprocess.run(cmd, cwd=workdir, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)


@pytest.mark.parametrize("what, target, chip_args, freq_option", ROWS, ids=[r[0] for r in ROWS])
def test_second_run_finds_the_loader_still_running(tmp_path, what, target, chip_args, freq_option):
    first, second = (random.Random(f"{what}{i}").randbytes(0x1800) for i in range(2))
    chip = start_chip(tmp_path, target, chip_args)
    try:
        one = run(tmp_path, target, first, F_OPTION[0])
        assert one.returncode == 0, one.stdout.decode()
        assert SKIPPED not in one.stdout.decode()
        two = run(tmp_path, target, second, freq_option)
    finally:
        chip_out = stop_chip(chip)
    out = two.stdout.decode()
    assert two.returncode == 0, out + chip_out
    assert f"\n{SKIPPED}\n" in out, out
    # With the crystal given the boot ROM's silence is reported first; a detection that found
    # no crystal's rate goes straight to the question.
    assert ("\nTARGET NOT BOOT MODE" in out) == (freq_option is not None), out
    log = (tmp_path / "Zp4.log").read_text()
    assert SKIPPED in log
    records = (tmp_path / "chip.jsonl").read_text()
    assert records.count('"event": "boot_soh"') == 1, records  # one download: the first run's
    flash = (tmp_path / "flash.bin").read_bytes()
    assert flash[:len(second)] == second


def test_a_silent_chip_still_ends_with_no_boot_mode(tmp_path):
    # No boot ROM and no loader: the one version mail goes unanswered, the run ends as before.
    chip = start_chip(tmp_path, 12, ["--no-stx"])
    try:
        p = run(tmp_path, 12, b"\x00" * 16, F_OPTION[0])
    finally:
        stop_chip(chip)
    out = p.stdout.decode()
    assert p.returncode == 15, out
    assert SKIPPED not in out
    log = (tmp_path / "Zp4.log").read_text()
    assert log.count("READ_SW_VERSION_REQ") == 1 and "Retransmit" not in log, log
