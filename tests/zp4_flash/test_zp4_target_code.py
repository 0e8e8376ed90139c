"""The target code images ZP4 sends: real ones dropped into a folder at run time take the
place of the built-in placeholders, a file of the wrong length is refused before anything is
sent, and a placeholder never goes to a port that is not a virtual device."""

import os
import random
import re
import subprocess
import zlib
from pathlib import Path

import pytest

from zp4chip import REPO, ZP4, make_hex, run_zp4

pytestmark = pytest.mark.skipif(not ZP4, reason="ZP4_BIN not set")
UNDER_WINE = bool(os.environ.get("ZP4_UNDER_WINE"))

STAGE1, STAGE2 = "t12_DA14195QSPI_FLASH_BMC_stage1", "t12_DA14195QSPI_FLASH_BMC_stage2"
LENGTHS = {STAGE1: 1749, STAGE2: 6944}
UNSUPPORTED = "0043  Unsupport target frequency combination"


def folder_env(folder, allow=None):
    env = {"ZP4_TARGET_CODE_DIR": str(folder)}
    if allow is not None:
        env["ZP4_ALLOW_PLACEHOLDER_TARGET_CODE"] = allow
    return env


def run_with(tmp_path, monkeypatch, env, drop=()):
    make_hex(tmp_path / "prog.hex", {0x60000000: random.Random(1).randbytes(0x100)})
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    for name in drop:
        monkeypatch.delenv(name, raising=False)
    return run_zp4(tmp_path, 12, ["/I=prog.hex", "/US=1"])


def sent_blocks(run):
    """CRC-32 of the blocks the chip took (boot ROM, then preloader)."""
    return [r["crc32"] for r in run.records if r.get("event") in ("boot_image", "pre_image")]


def test_real_images_from_the_folder_replace_the_placeholders(tmp_path, monkeypatch):
    folder = tmp_path / "targetcode"
    folder.mkdir()
    blocks = {name: random.Random(name).randbytes(n) for name, n in LENGTHS.items()}
    for name, data in blocks.items():
        (folder / f"{name}.bin").write_bytes(data)
    run = run_with(tmp_path, monkeypatch, folder_env(folder))
    assert run.rc == 0, run
    assert sent_blocks(run) == [zlib.crc32(blocks[STAGE1]), zlib.crc32(blocks[STAGE2])], run
    summary = f"2 real, 11 placeholders (2 from {folder})"
    assert f"\n Target code: {summary}: put the real images into {folder}\n" in run.out, run
    assert f"\n TargetCode...............: {summary}" in run.log, run


def test_an_image_of_the_wrong_length_is_refused_before_anything_is_sent(tmp_path, monkeypatch):
    folder = tmp_path / "targetcode"
    folder.mkdir()
    (folder / f"{STAGE2}.bin").write_bytes(bytes(1000))
    run = run_with(tmp_path, monkeypatch, folder_env(folder))
    assert run.rc == 43, run
    assert "\nERROR CODE : " + UNSUPPORTED in run.out, run
    path = f"{folder}{chr(92) if UNDER_WINE else '/'}{STAGE2}.bin"  # ZP4.exe joins with a backslash
    assert f"\nTarget code {path}: 1000 bytes, expected 6944: not used\n" in run.out, run
    assert "1 refused (wrong length)" in run.out, run
    assert not [r for r in run.records if r.get("event") in ("boot_soh", "boot_stray", "rx")], run


@pytest.mark.skipif(not UNDER_WINE, reason="a pty is a virtual device to the native program")
def test_a_placeholder_never_goes_to_a_port_that_is_not_virtual(tmp_path, monkeypatch):
    # Under wine a COM port is not recognisably a pty, as a real adapter is not.
    folder = tmp_path / "empty"
    folder.mkdir()
    run = run_with(tmp_path, monkeypatch, folder_env(folder), drop=["ZP4_ALLOW_PLACEHOLDER_TARGET_CODE"])
    assert run.rc == 43, run
    assert re.search(rf"\nTarget code {STAGE1}\.bin is a placeholder that a real chip cannot run, so "
                     rf"nothing was sent: put the real image into .*empty\n", run.out), run
    assert not [r for r in run.records if r.get("event") in ("boot_soh", "boot_stray", "rx")], run
    # The variable the tests set lets it go.
    run = run_with(tmp_path, monkeypatch, folder_env(folder, "1"))
    assert run.rc == 0, run


def test_the_build_refuses_an_image_of_the_wrong_length(tmp_path):
    image = tmp_path / f"{STAGE1}.bin"
    image.write_bytes(bytes(1748))
    p = subprocess.run(["cmake", f"-DZP_BLOB_IN={image}", f"-DZP_BLOB_OUT={tmp_path / 'out.cpp'}",
                        f"-DZP_BLOB_SYMBOL={STAGE1}", "-DZP_BLOB_EXPECT_SIZE=1749", "-DZP_BLOB_MAX_SIZE=65535",
                        "-P", str(Path(REPO) / "cmake" / "EmbedBlob.cmake")], capture_output=True, text=True)
    assert p.returncode != 0
    assert f"{image}: 1748 bytes, expected 1749" in " ".join(p.stderr.split())  # cmake wraps its lines
    assert not (tmp_path / "out.cpp").exists()
