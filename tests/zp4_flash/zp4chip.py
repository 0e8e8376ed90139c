"""Runs the real ZP4 binary against a virtual radio chip (sim/vchip) and collects what both
saw: exit code, console, session log, the chip's record of every mail and memory operation,
and the chip's memory afterwards."""

import json
import os
import subprocess
import sys
from pathlib import Path

from sim.procs import end_process_output

ZP4 = os.environ.get("ZP4_BIN", "")
REPO = os.environ.get("REPO_ROOT", str(Path(__file__).resolve().parents[2]))
BAUD = 115200
# /F= takes the crystal in whole MHz; crystal index 0 (10.368 MHz) has a first stage for every type.
F_OPTION = {0: 10, 1: 20, 2: 24, 3: 12, 4: 26}


class Run:
    def __init__(self, rc, out, log, records, flash, info, chip_out, raw_out=b""):
        self.rc, self.out, self.log, self.records, self.raw_out = rc, out, log, records, raw_out
        self.flash, self.info, self.chip_out = flash, info, chip_out

    def __repr__(self):
        return f"rc={self.rc}\n--- console:\n{self.out}\n--- log tail:\n{self.log[-3000:]}\n--- chip:\n{self.chip_out}"

    def rx(self, name=None):
        """Mails the flash loader received, optionally only those named."""
        return [r for r in self.records if r.get("event") == "rx" and (name is None or r["name"].strip() == name)]

    def memory_events(self, event):
        return [r for r in self.records if r.get("event") == event]

    @property
    def memory(self):
        """The first memory model of the chip: its base and its bytes after the run."""
        start = next(r for r in self.records if r.get("event") == "start")
        return start["memories"][0]["base"], self.flash


def make_hex(path, ranges, tool="srec_cat"):
    """Writes {address: bytes} as an Intel HEX file with srec_cat (any number of ranges) or
    GNU objcopy (one range)."""
    path = Path(path)
    parts = []
    for i, addr in enumerate(sorted(ranges)):
        raw = path.with_name(f"{path.stem}.part{i}.bin")
        raw.write_bytes(ranges[addr])
        parts.append((raw, addr))
    if tool == "objcopy":
        (raw, addr), = parts
        cmd = ["objcopy", "-I", "binary", "-O", "ihex", "--change-addresses", hex(addr), str(raw), str(path)]
    else:
        cmd = ["srec_cat"]
        for raw, addr in parts:
            cmd += [str(raw), "-binary", "-offset", hex(addr)]
        cmd += ["-o", str(path), "-intel"]
    subprocess.run(cmd, check=True, capture_output=True)
    return path


def start_chip(workdir, target, chip_args=(), freq=0, com=7, loads=None):
    """Starts the chip (type target, crystal freq) on workdir/com/COM<com>, recording to
    workdir/chip.jsonl; returns the process once the COM link is in place. loads: {address:
    bytes} put into the chip's memory before the run."""
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    com_dir = workdir / "com"
    com_dir.mkdir(exist_ok=True)
    load_args = []
    for i, (addr, data) in enumerate(sorted((loads or {}).items())):
        f = workdir / f"load{i}.bin"
        f.write_bytes(data)
        load_args += ["--load", f"{f}@{addr:#x}"]
    chip = subprocess.Popen(
        [sys.executable, "-m", "sim.vchip", "--type", str(target), "--freq", str(freq),
         "--com-dir", str(com_dir), "--com", str(com), "--record", str(workdir / "chip.jsonl"),
         "--dump-flash", str(workdir / "flash.bin"), "--dump-info", str(workdir / "info.bin"), *load_args,
         *chip_args],
        cwd=REPO, env=dict(os.environ, PYTHONPATH=REPO), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    chip.stdout.readline()  # the pty path: the COM link is in place
    return chip


def stop_chip(chip):
    """Stops the chip (it writes its dumps as it goes); returns what it printed."""
    return end_process_output(chip)


def zp4_command(workdir, target, zp4_args, freq=0, com=7):
    """ZP4's command line and environment for the chip of start_chip."""
    args = [f"/C={com}", f"/T={target}", f"/B={BAUD}", f"/F={F_OPTION[freq]}", "/DEBUG=1", *zp4_args]
    return [ZP4, *args], dict(os.environ, ZP4_COM_DIR=str(Path(workdir) / "com"))


def run_zp4(workdir, target, zp4_args, chip_args=(), freq=0, com=7, timeout=120, loads=None):
    """Starts the chip (type target, crystal freq) on COM<com>, runs ZP4 with zp4_args in
    workdir, stops the chip and returns a Run. loads: {address: bytes} put into the chip's
    memory before the run."""
    workdir = Path(workdir)
    record, dump, info = workdir / "chip.jsonl", workdir / "flash.bin", workdir / "info.bin"
    chip = start_chip(workdir, target, chip_args, freq, com, loads)
    try:
        cmd, env = zp4_command(workdir, target, zp4_args, freq, com)
        p = subprocess.run(cmd, cwd=workdir, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=timeout)
    finally:
        chip_out = stop_chip(chip)
    records = [json.loads(line) for line in record.read_text().splitlines() if line.strip()]
    log_path = workdir / "Zp4.log"
    log = log_path.read_text("utf-8", "replace") if log_path.exists() else ""
    # The Windows build writes its console (and a text-mode log) with CR LF line ends.
    out = p.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    return Run(p.returncode, out, log.replace("\r\n", "\n"), records,
               dump.read_bytes() if dump.exists() else b"", info.read_bytes() if info.exists() else b"",
               chip_out, p.stdout)
