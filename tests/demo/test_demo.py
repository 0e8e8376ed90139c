"""The demo's parts run the real programs and pass their own checks; a program that does not
do its job makes a part fail with a non-zero status; the demo package's .spihex images read
back with srec_cat as the flash the demo expects."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from sim import demo_package

REPO = os.environ.get("REPO_ROOT", str(Path(__file__).resolve().parents[2]))
ZP4 = os.environ.get("ZP4_BIN")
TOOL = os.environ.get("T3947_BIN")
X_TOOLS = ("Xvfb", "xdotool", "import")
PART_TIMEOUT_S = 240


def run_part(module, *args):
    return subprocess.run([sys.executable, "-m", module, *args], cwd=REPO, capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=REPO), timeout=PART_TIMEOUT_S)


@pytest.mark.skipif(shutil.which("srec_cat") is None, reason="needs srec_cat")
def test_spihex_images_read_back_as_the_expected_flash(tmp_path):
    pkg = demo_package.build(tmp_path / "work")
    size = 0x40000
    for role in ("bs", "pu"):
        spihex = Path(pkg["roles"][role]["radio_image"])
        # Every record is one line of 2n + 12 characters with its line feed, the tool's format.
        for line in spihex.read_bytes().split(b"\n")[:-1]:
            assert len(line) + 1 == 2 * int(line[1:3], 16) + 12, line
        out = tmp_path / f"{role}.bin"
        subprocess.run(["srec_cat", str(spihex), "-intel", "-fill", "0xFF", "0", hex(size), "-o", str(out),
                        "-binary"], check=True, capture_output=True, timeout=30)
        assert out.read_bytes() == demo_package.spihex_flash(spihex, size)


@pytest.mark.skipif(not ZP4, reason="ZP4_BIN not set")
def test_zp4_part_programs_verifies_and_reads_back(tmp_path):
    res = run_part("sim.demo_zp4", "--zp4", ZP4, "--out", str(tmp_path), "--wait", "60", "--size", "9000")
    assert res.returncode == 0, res.stdout + res.stderr
    assert (tmp_path / "3_read_back" / "readback.bin").read_bytes() == (tmp_path / "demo.bin").read_bytes()
    assert "4_verify_changed: ZP4 /C=7" in res.stdout and "-> exit status 34" in res.stdout, res.stdout
    for run in ("1_program", "2_verify", "3_read_back", "4_verify_changed"):
        assert (tmp_path / run / "Zp4.log").stat().st_size > 0, run


@pytest.mark.skipif(not ZP4, reason="ZP4_BIN not set")
def test_station_part_programs_eight_chips_and_one_fails_alone(tmp_path):
    res = run_part("sim.demo_station", "--zp4", ZP4, "--out", str(tmp_path), "--wait", "60", "--size", "9000")
    assert res.returncode == 0, res.stdout + res.stderr
    assert "PASSED 7  FAILED 1  EXIT CODE 4" in res.stdout, res.stdout
    assert "\nCOM6: ERROR CODE : 0004  Writing data to serial port failed" in res.stdout, res.stdout
    assert len(list(tmp_path.glob("Zp4_COM*.log"))) == 8


@pytest.mark.skipif(not TOOL or any(shutil.which(t) is None for t in X_TOOLS),
                    reason="needs the headset tool, Xvfb, xdotool and import")
def test_headset_part_configures_and_changes_role(tmp_path):
    res = run_part("sim.demo_headsets", "--tool", TOOL, "--out", str(tmp_path), "--wait", "60")
    assert res.returncode == 0, res.stdout + res.stderr
    assert "country code 0x3C" in res.stdout and "equal to bs_app.bin" in res.stdout, res.stdout
    assert "upgrade failed: package folder missing: /" in res.stdout, res.stdout
    assert "role change to master: failed" in res.stdout and "found with one click" in res.stdout, res.stdout
    assert len(list(tmp_path.glob("*.png"))) == 11, res.stdout


# A part whose program does nothing useful fails: the program ends at once with status 1.
FAILING_PARTS = [
    ("sim.demo_zp4", "--zp4", "programming ended with 1"),
    ("sim.demo_headsets", "--tool", "the tool ended with status 1 before its cards opened"),
]


@pytest.mark.parametrize("module, option, message", FAILING_PARTS, ids=[r[0] for r in FAILING_PARTS])
def test_a_part_fails_when_its_program_fails(tmp_path, module, option, message):
    if module == "sim.demo_headsets" and any(shutil.which(t) is None for t in X_TOOLS):
        pytest.skip("needs Xvfb, xdotool and import")
    res = run_part(module, option, shutil.which("false"), "--out", str(tmp_path), "--wait", "10")
    assert res.returncode == 1, res.stdout + res.stderr
    assert "demo: FAILED: " + message in res.stderr, res.stderr
