#!/usr/bin/env python3
"""Gang benchmark: one ZP4 process programs 1, 2, 4, 8 and 16 paced virtual chips at once.

Each chip (sim.vchip --count N --pace) takes the wire time of every byte at 921600 baud, so
a port can be no faster than its wire. For each N the script prints the station's total
time, its ratio to N = 1, the CPU that the ZP4 process used (user + system, from wait4) as a
share of one core over the run, and per port the wire efficiency: the wire time of the mails
that port exchanged (from its chip's record) against the port's own session time (THREAD
BEGIN to THREAD END, from the JSON lines). It runs everything twice: with the boot lock (one
download at a time, the other ports' link operations wait) and with /PARALLELBOOT=1.

    python3 bench/zp4_gang/run_gang_bench.py --zp4 BUILD/App/exe/ZP4 [--counts 1,2,4,8,16]
"""

import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "bench" / "zp4_program"))
from run_program_bench import BITS_PER_BYTE, wire_s  # noqa: E402

KIB = 1024
TARGET, BASE, FIRST_COM = 12, 0x60000000, 3  # DA14195 with its QSPI flash


def run_station(zp4, tmp, count, baud, parallel):
    work = Path(tempfile.mkdtemp(prefix=f"n{count}_", dir=tmp))
    (work / "com").mkdir()
    shutil.copy(Path(tmp) / "image.hex", work / "image.hex")  # option values cannot hold a '/'
    station = subprocess.Popen(
        [sys.executable, "-m", "sim.vchip", "--type", str(TARGET), "--freq", "0", "--pace", "--count", str(count),
         "--com-dir", str(work / "com"), "--com", str(FIRST_COM), "--record", str(work / "rec.jsonl"),
         "--max-seconds", "900"],
        cwd=REPO, env=dict(os.environ, PYTHONPATH=str(REPO)), stdout=subprocess.PIPE, text=True)
    try:
        for _ in range(count):
            station.stdout.readline()
        ports = f"/C={FIRST_COM}-{FIRST_COM + count - 1}" if count > 1 else f"/C={FIRST_COM}"
        cmd = [zp4, ports, f"/T={TARGET}", "/F=10", f"/B={baud}", "/I=image.hex", "/US=0",
               "/JSON=run.jsonl"] + (["/PARALLELBOOT=1"] if parallel else [])
        t0 = time.perf_counter()
        zp4p = subprocess.Popen(cmd, cwd=work, env=dict(os.environ, ZP4_COM_DIR=str(work / "com")),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = zp4p.stdout.read()
        _, status, usage = os.wait4(zp4p.pid, 0)
        elapsed = time.perf_counter() - t0
    finally:
        station.send_signal(signal.SIGTERM)
        station.wait(60)
    rc = os.waitstatus_to_exitcode(status)
    if rc != 0:
        print(out.decode("utf-8", "replace")[-3000:])
        raise SystemExit(f"FAIL: ZP4 ended with {rc} for N={count}")
    lines = [json.loads(line) for line in (work / "run.jsonl").read_text().splitlines()]
    session_s = {row["port"]: row["elapsed_ms"] / 1000 for row in lines[-1]["ports"]}
    efficiency = []
    for port in range(FIRST_COM, FIRST_COM + count):
        record = work / (f"rec_COM{port}.jsonl" if count > 1 else "rec.jsonl")  # one chip: no station
        records = [json.loads(line) for line in record.read_text().splitlines()]
        start = next(i for i, r in enumerate(records) if r.get("event") == "loader_start")
        mails = [r for r in records[start:] if r.get("event") in ("rx", "tx") and "prim" in r]
        boot = [r for r in records[:start] if r.get("event") in ("boot_image", "pre_image")]
        boot_s = sum(r["len"] * BITS_PER_BYTE / (9600 if r["event"] == "boot_image" else baud) for r in boot)
        efficiency.append((boot_s + wire_s(mails, baud)) / session_s[f"COM{port}"])
    return elapsed, usage.ru_utime + usage.ru_stime, efficiency


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--zp4", required=True, help="path of the ZP4 program")
    ap.add_argument("--baud", type=int, default=921600)
    ap.add_argument("--kib", type=int, default=256, help="image size per chip")
    ap.add_argument("--counts", default="1,2,4,8,16")
    args = ap.parse_args()
    counts = [int(n) for n in args.counts.split(",")]
    with tempfile.TemporaryDirectory(prefix="zp4_gang_") as tmp:
        raw = Path(tmp) / "image.bin"
        raw.write_bytes(random.Random(1).randbytes(args.kib * KIB))
        subprocess.run(["objcopy", "-I", "binary", "-O", "ihex", "--change-addresses", hex(BASE), str(raw),
                        str(Path(tmp) / "image.hex")], check=True)
        print(f"{args.kib} KiB per chip at {args.baud} baud, type {TARGET} QSPI, chip erase, one ZP4 process")
        for parallel in (False, True):
            print("\n" + ("/PARALLELBOOT=1 (downloads side by side)" if parallel else
                          "boot lock (one download at a time; the other ports wait meanwhile)"))
            print(f"{'N':>3} {'total s':>8} {'x N=1':>6} {'ZP4 CPU':>8}  wire efficiency per port (min / mean)")
            base = None
            for n in counts:
                elapsed, cpu, eff = run_station(args.zp4, tmp, n, args.baud, parallel)
                base = base or elapsed
                print(f"{n:>3} {elapsed:>8.2f} {elapsed / base:>6.2f} {cpu / elapsed * 100:>7.2f}%  "
                      f"{min(eff) * 100:5.1f} % / {sum(eff) / len(eff) * 100:5.1f} %", flush=True)
        print("\ntargets with /PARALLELBOOT=1: 16 chips within 1.1 x the time of one, ZP4 under 5 % of one core")
    return 0


if __name__ == "__main__":
    sys.exit(main())
