#!/usr/bin/env python3
"""Programming benchmark: ZP4 programs a 1 MiB image into a paced virtual chip.

The virtual chip (sim/vchip --pace) lets every byte take its wire time at the current rate,
so the time the line itself needs is the floor. The script counts every mail frame that
crossed the line (from the chip's record), turns them into wire time (10 bits a byte) and
sets ZP4's elapsed time against it: for the whole run, and for the program phase alone
(BEGIN to END PROGRAMMING in the session log). It also prints the CPU time ZP4 used (user +
system, from wait4), which shows whether anything polls busily.

    python3 bench/zp4_program/run_program_bench.py --zp4 BUILD/App/exe/ZP4
"""

import argparse
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
MIB = 1024 * 1024
BITS_PER_BYTE = 10  # start, 8 data, stop
FRAME_OVERHEAD = 5  # 0x46, two length bytes, two CRC bytes

# Payload length of each primitive from its decoded fields (see the mail table).
UNIT = {2: 1, 4: 2, 6: 4, 34: 2, 7: 1, 9: 2, 11: 4, 17: 2}
FIXED = {1: 7, 3: 7, 5: 7, 33: 7, 8: 8, 10: 8, 12: 8, 18: 8, 13: 1, 14: 4, 15: 14, 16: 2, 19: 9, 20: 13,
         21: 7, 22: 6, 23: 5, 24: 2, 25: 7, 26: 2, 27: 5, 28: 2, 29: 9, 30: 8, 31: 2, 32: 15}


def payload_len(r):
    prim = r["prim"]
    if prim in UNIT:
        return 7 + UNIT[prim] * r["count"]
    return FIXED[prim]


def wire_s(frames, rate):
    return sum(payload_len(r) + FRAME_OVERHEAD for r in frames) * BITS_PER_BYTE / rate


def log_ms(log, event):
    m = re.search(r"\n\[(\d{6}) \(\d{5}\)\] \(SessionId=\w+ ProgressMessage Event=" + event, log)
    return int(m.group(1))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--zp4", required=True, help="path of the ZP4 program")
    ap.add_argument("--baud", type=int, default=921600)
    ap.add_argument("--size-mib", type=int, default=1)
    ap.add_argument("--debug", default="1", help="value of /DEBUG= (0: no session log)")
    args = ap.parse_args()

    target, base = 12, 0x60000000  # DA14195 with its QSPI flash; the preloader sets the rate
    size = args.size_mib * MIB
    with tempfile.TemporaryDirectory(prefix="zp4_program_") as tmp:
        tmp = Path(tmp)
        raw, hexf, record = tmp / "image.bin", tmp / "image.hex", tmp / "chip.jsonl"
        raw.write_bytes(random.Random(1).randbytes(size))
        subprocess.run(["objcopy", "-I", "binary", "-O", "ihex", "--change-addresses", hex(base), str(raw),
                        str(hexf)], check=True)
        (tmp / "com").mkdir()
        chip = subprocess.Popen(
            [sys.executable, "-m", "sim.vchip", "--type", str(target), "--freq", "0", "--pace",
             "--flash", f"qspi@{base:#x}:{max(size, MIB):#x}", "--com-dir", str(tmp / "com"), "--com", "3",
             "--record", str(record)],
            cwd=REPO, env=dict(os.environ, PYTHONPATH=str(REPO)), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            chip.stdout.readline()
            cmd = [args.zp4, "/C=3", f"/T={target}", "/F=10", f"/B={args.baud}", "/I=image.hex", "/US=0"]
            if args.debug != "0":
                cmd.append(f"/DEBUG={args.debug}")
            t0 = time.perf_counter()
            zp4 = subprocess.Popen(cmd, cwd=tmp, env=dict(os.environ, ZP4_COM_DIR=str(tmp / "com")),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            out = zp4.stdout.read()
            _, status, usage = os.wait4(zp4.pid, 0)
            elapsed = time.perf_counter() - t0
        finally:
            chip.terminate()
            chip.wait(timeout=10)
        rc = os.waitstatus_to_exitcode(status)
        if rc != 0:
            print(out.decode("utf-8", "replace"))
            print(f"FAIL: ZP4 ended with {rc}")
            return 1
        records = [json.loads(line) for line in record.read_text().splitlines() if line.strip()]
        start = next(i for i, r in enumerate(records) if r.get("event") == "loader_start")
        mails = [r for r in records[start:] if r.get("event") in ("rx", "tx") and "prim" in r]
        # The download's code blocks: the first stage at the boot rate (9600 for this type and
        # crystal), the flash loader at the final rate. Handshake bytes are left out.
        boot = [r for r in records[:start] if r.get("event") in ("boot_image", "pre_image")]
        boot_s = sum(r["len"] * BITS_PER_BYTE / 9600 if r["event"] == "boot_image" else
                     r["len"] * BITS_PER_BYTE / args.baud for r in boot)
        mail_s = wire_s(mails, args.baud)
        cpu = usage.ru_utime + usage.ru_stime

        print(f"image: {size / MIB:.0f} MiB at {args.baud} baud, type {target} QSPI, chip erase")
        print(f"whole run : elapsed {elapsed:.2f} s, wire time {boot_s + mail_s:.2f} s "
              f"(download images {boot_s:.2f} s + mails {mail_s:.2f} s) -> "
              f"{elapsed / (boot_s + mail_s) * 100 - 100:+.1f} % over the wire")
        if args.debug != "0":
            log = (tmp / "Zp4.log").read_text("utf-8", "replace")
            prog_ms = log_ms(log, "END_PROGRAMMING_PROGRSS_EVENT") - log_ms(log, "BEGIN_PROGRAMMING_PROGRSS_EVENT")
            prog = [r for r in mails if r["prim"] in (17, 18)]
            prog_s = wire_s(prog, args.baud)
            print(f"program   : elapsed {prog_ms / 1000:.2f} s, wire time {prog_s:.2f} s "
                  f"({len(prog) // 2} PROG_FLASH_REQ) -> {prog_ms / 1000 / prog_s * 100 - 100:+.1f} % over the wire "
                  f"(target within 5 %)")
        print(f"ZP4 CPU   : {cpu:.3f} s = {cpu / elapsed * 100:.2f} % of the elapsed time (target under 2 %)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
