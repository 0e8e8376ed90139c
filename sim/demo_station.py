"""The station part of the demo: one ZP4 command programs eight virtual radio chips at once.

    python3 -m sim.demo_station --zp4 BIN --out DIR [--wait SECONDS] [--size BYTES]

1. Makes DIR/station.bin from random bytes and DIR/station.hex (objcopy) at the QSPI flash
   of a DA14195 (target type 12, 0x60000000).
2. Starts a station of eight virtual chips on COM3 .. COM10 of DIR/com in one call
   (sim.vchip --count 8); the chip on COM6 hangs up half-way through its PROG_FLASH_REQ
   mails, as a module pulled from its socket mid-programming would.
3. Runs ZP4 /C=3-10 /PARALLELBOOT=1 /JSON=station.jsonl: one line per event with its port in
   front, then the summary table. ZP4 must end with 4 (COM6's "Writing data to serial port
   failed": its line is gone), the seven other chips must hold the image, and the JSON lines must parse and
   agree with the summary.

Everything stays in DIR: the console (console.txt), the per-port logs Zp4_COM3.log ..., the
JSON lines, and each chip's record and flash (rec_COM3.jsonl, flash_COM3.bin, ...). Exits 0
when every check passed, 1 otherwise.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
from pathlib import Path

from sim.demo_common import DemoFailed, random_image, say, stop_on_sigterm

REPO = Path(__file__).resolve().parents[1]
TARGET = 12
FLASH_BASE = 0x60000000
FIRST_COM = 3
CHIPS = 8
FAILING_COM = 6
BAUD = 921600
SERIAL_FAULT = 4
CHIP_STOP_S = 10
CHUNK_BYTES = 2048  # one PROG_FLASH_REQ


def main():
    stop_on_sigterm()
    p = argparse.ArgumentParser(prog="python3 -m sim.demo_station", description=__doc__.split("\n\n")[0])
    p.add_argument("--zp4", required=True, help="the ZP4 program")
    p.add_argument("--out", required=True, help="folder for the image, logs, JSON lines and dumps")
    p.add_argument("--wait", type=float, default=60.0, help="bound in seconds on the ZP4 run (default 60)")
    p.add_argument("--size", type=int, default=40000, help="bytes of random data per chip (default 40000)")
    args = p.parse_args()
    out = Path(args.out)
    (out / "com").mkdir(parents=True, exist_ok=True)
    ok = False
    station = None
    try:
        data = random_image(out, "station", args.size, FLASH_BASE)
        ports = list(range(FIRST_COM, FIRST_COM + CHIPS))
        chunks = (args.size + CHUNK_BYTES - 1) // CHUNK_BYTES  # PROG_FLASH_REQ mails per chip
        chip_cmd = [sys.executable, "-m", "sim.vchip", "--type", str(TARGET), "--freq", "0", "--count", str(CHIPS),
                    "--com-dir", str(out / "com"), "--com", str(FIRST_COM), "--record", str(out / "rec.jsonl"),
                    "--dump-flash", str(out / "flash.bin"), "--max-seconds", str(args.wait + CHIP_STOP_S),
                    "--fault-on", f"{FAILING_COM}:mail-fault=PROG_FLASH_REQ:hangup,after={chunks // 2}"]
        say(f"station: {CHIPS} virtual chips in one call: {' '.join(chip_cmd[2:])}")
        station = subprocess.Popen(chip_cmd, cwd=REPO, stdout=subprocess.PIPE, text=True)
        for port in ports:
            say(f"station: COM{port} -> {station.stdout.readline().strip()}")
        cmd = [args.zp4, f"/C={FIRST_COM}-{FIRST_COM + CHIPS - 1}", f"/T={TARGET}", "/F=10", f"/B={BAUD}",
               "/I=station.hex", "/DEBUG=1", "/PARALLELBOOT=1", "/JSON=station.jsonl"]
        say(f"station: ZP4_COM_DIR={out / 'com'} ZP4 {' '.join(cmd[1:])}")
        try:
            run = subprocess.run(cmd, cwd=out, env=dict(os.environ, ZP4_COM_DIR=str(out / "com")),
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=args.wait)
        except subprocess.TimeoutExpired:
            raise DemoFailed(f"ZP4 did not end within {args.wait:.0f} s") from None
        station.send_signal(signal.SIGTERM)
        station.wait(CHIP_STOP_S)
        console = run.stdout.decode("utf-8", "replace")
        (out / "console.txt").write_text(console)
        print("---- ZP4 console " + "-" * 43)
        print(console.strip("\n"))
        print("-" * 60)
        say(f"station: ZP4 exit status {run.returncode}")
        if run.returncode != SERIAL_FAULT:
            raise DemoFailed(f"ZP4 ended with {run.returncode}, not {SERIAL_FAULT} (COM{FAILING_COM})")
        for port in ports:
            flash = (out / f"flash_COM{port}.bin").read_bytes()
            holds = flash[:len(data)] == data
            if holds != (port != FAILING_COM):
                raise DemoFailed(f"COM{port}: the flash {'holds' if holds else 'does not hold'} the image")
        say(f"station: the seven good chips hold station.bin; COM{FAILING_COM} failed alone")
        lines = [json.loads(line) for line in (out / "station.jsonl").read_text().splitlines()]
        summary = lines[-1]
        if summary["event"] != "SUMMARY" or (summary["passed"], summary["failed"]) != (CHIPS - 1, 1):
            raise DemoFailed(f"the JSON summary says {summary}")
        say(f"station: {out / 'station.jsonl'}: {len(lines)} JSON lines, for example:")
        shown = [lines[0]] + [line for line in lines if line["event"] in ("DEVICE", "RESULT")
                              and line.get("port") in (f"COM{FIRST_COM}", f"COM{FAILING_COM}")] + [summary]
        for line in shown:
            print("  " + json.dumps(line))
        say(f"station: per-port logs {', '.join(f'Zp4_COM{p}.log' for p in ports[:2])}, ... in {out}")
        ok = True
    except DemoFailed as e:
        print(f"demo: FAILED: {e}", file=sys.stderr, flush=True)
    except (OSError, subprocess.SubprocessError, ValueError, KeyError) as e:
        print(f"demo: FAILED: {type(e).__name__}: {e}", file=sys.stderr, flush=True)
    finally:
        if station is not None and station.poll() is None:
            station.kill()
            station.wait(5)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
