"""What ZP4 asks of a port and of its options before a chip is touched: low latency on the
port (against a fake sysfs tree, since a pty has no adapter behind it), and a baud rate the
target type can reach."""

import json
import os
import random
import subprocess
import threading
import time

import pytest

from zp4chip import ZP4, make_hex, start_chip, stop_chip, zp4_command

pytestmark = pytest.mark.skipif(not ZP4, reason="ZP4_BIN not set")


def pty_of(workdir):
    start = next(json.loads(line) for line in (workdir / "chip.jsonl").read_text().splitlines()
                 if json.loads(line).get("event") == "start")
    return start["path"]


def run(workdir, args, env_extra=None, seen=None):
    """ZP4 against the chip of start_chip; with seen (path, list), the values that file takes
    while ZP4 runs."""
    cmd, env = zp4_command(workdir, 12, args)
    env.update(env_extra or {})
    p = subprocess.Popen(cmd, cwd=workdir, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    if seen is not None:
        path, values = seen

        def watch():
            while p.poll() is None:
                values.append(path.read_text())
                time.sleep(0.005)
        threading.Thread(target=watch, daemon=True).start()
    out, _ = p.communicate(timeout=120)
    return p.returncode, out.decode()


def fake_latency_timer(tmp_path):
    """The chip's adapter attribute as the kernel shows it, below tmp_path/sys:
    dev/char/MAJ:MIN/device/latency_timer, holding the common default of 16 ms."""
    rdev = os.stat(pty_of(tmp_path)).st_rdev
    timer = tmp_path / "sys" / "dev" / "char" / f"{os.major(rdev)}:{os.minor(rdev)}" / "device" / "latency_timer"
    timer.parent.mkdir(parents=True)
    timer.write_text("16\n")
    return timer


def test_low_latency_timer_is_set_for_the_run_and_restored(tmp_path):
    make_hex(tmp_path / "prog.hex", {0x60000000: random.Random(3).randbytes(0x800)})
    chip = start_chip(tmp_path, 12)
    try:
        timer = fake_latency_timer(tmp_path)
        values = []
        rc, out = run(tmp_path, ["/I=prog.hex", "/US=1"], {"ZP4_SYSFS_ROOT": str(tmp_path / "sys")},
                      seen=(timer, values))
        # Without a sysfs entry (a plain pty) the refusal is one line and the run goes on.
        rc_plain, _ = run(tmp_path, ["/I=prog.hex", "/US=1"], {"ZP4_SYSFS_ROOT": str(tmp_path / "none")})
    finally:
        stop_chip(chip)
    assert rc == 0, out
    assert "1\n" in values, values
    assert timer.read_text() == "16\n"
    log = (tmp_path / "Zp4.log").read_text()  # the second run's
    assert rc_plain == 0
    lines = [line for line in log.splitlines() if "Low latency:" in line]
    assert len(lines) == 1 and lines[0].endswith(
        "Low latency: ASYNC_LOW_LATENCY refused (Inappropriate ioctl for device), no latency_timer"), lines


def test_low_latency_line_names_what_was_set(tmp_path):
    make_hex(tmp_path / "prog.hex", {0x60000000: b"\x00" * 16})
    chip = start_chip(tmp_path, 12)
    try:
        timer = fake_latency_timer(tmp_path)
        rc, out = run(tmp_path, ["/I=prog.hex", "/US=1"], {"ZP4_SYSFS_ROOT": str(tmp_path / "sys")})
    finally:
        stop_chip(chip)
    assert rc == 0, out
    log = (tmp_path / "Zp4.log").read_text()
    assert f"Low latency: ASYNC_LOW_LATENCY refused (Inappropriate ioctl for device), latency_timer 16 -> 1 ms " \
           f"({timer})" in log, log


# Per row: target, baud rate, whether the argument stage takes it.
BAUD_ROWS = [
    # The preloader of types 4, 6, 12 and 13 knows the rates of its code table only.
    (12, 3000000, False),
    (4, 250000, False),
    (13, 1843200, True),
    # The flash loader of types 5, 9 and 11 is switched by a mail that takes any rate.
    (5, 3000000, True),
]


@pytest.mark.parametrize("target, baud, taken", BAUD_ROWS, ids=[f"type {r[0]} at {r[1]}" for r in BAUD_ROWS])
def test_a_rate_the_type_cannot_reach_is_refused_before_the_port_opens(tmp_path, target, baud, taken):
    chip = start_chip(tmp_path, target)
    try:
        cmd, env = zp4_command(tmp_path, target, ["/READ=(back.bin,0,10)"])
        cmd = [a if not a.startswith("/B=") else f"/B={baud}" for a in cmd]
        p = subprocess.run(cmd, cwd=tmp_path, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    finally:
        stop_chip(chip)
    out = p.stdout.decode()
    records = (tmp_path / "chip.jsonl").read_text()
    if taken:
        assert "runs at" not in out and '"boot_soh"' in records, out
        return
    assert p.returncode == 1001 % 256, out
    assert (f"\n### /B={baud}: " in out and
            " runs at 9600, 19200, 57600, 115200, 230400, 460800, 921600, 1843200 only ###" in out), out
    assert '"boot_soh"' not in records and not (tmp_path / "Zp4.log").exists()
