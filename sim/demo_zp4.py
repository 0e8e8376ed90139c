"""The flash loader's part of the demo: ZP4 programs, verifies and reads back a virtual radio
chip.

    python3 -m sim.demo_zp4 --zp4 BIN --out DIR [--wait SECONDS] [--size BYTES]

1. Makes DIR/demo.bin from random bytes and turns it into DIR/demo.hex with GNU objcopy, at
   the QSPI flash of a DA14195 (target type 12, mapped at 0x60000000).
2. Program: a virtual chip (sim.vchip, erased flash) on COM7 of DIR/com; ZP4 /I=demo.hex. When
   the chip ends it writes its whole flash to DIR/1_program/chip_flash.bin.
3. Verify: a new virtual chip that starts with that flash; ZP4 /VERIFY=demo.hex.
4. Read back: another chip with the same flash; ZP4 /READ=(readback.bin,60000000,<size>).
   readback.bin must equal demo.bin.
5. Verify again against the flash with one bit flipped: ZP4 must end with 34 (CRC32 Data
   error).

Each run has its own folder (DIR/1_program, DIR/2_verify, DIR/3_read_back, DIR/4_verify_changed) with ZP4's session
log Zp4.log, its console (console.txt) and the chip's record (chip.jsonl). A chip is a new
process per run because a DA14195 stays in its flash loader after a run: the flash it leaves is
carried over as a power cycle would keep it. Exits 0 when every run ended as it should and
the images compare equal, 1 otherwise.
"""

import argparse
import os
import subprocess
import sys
from pathlib import Path

from sim.demo_common import DemoFailed, random_image, say, stop_on_sigterm
from sim.procs import end_process

REPO = Path(__file__).resolve().parents[1]
TARGET = 12
FLASH_BASE = 0x60000000
CRYSTAL_INDEX = 0  # 10.368 MHz
CRYSTAL_MHZ = 10
BAUD = 115200
COM = 7
CHIP_STOP_S = 10
CRC_ERROR = 34
RUNS = []  # (name, ZP4 arguments, exit status, session log) of every run, for the summary


def run_zp4(zp4, out, name, args, wait_s, load=None):
    """One virtual chip and one ZP4 run in out/name; returns (exit status, console text)."""
    run = out / name
    run.mkdir(parents=True, exist_ok=True)
    com_dir = out / "com"
    com_dir.mkdir(exist_ok=True)
    (run / "demo.hex").write_bytes((out / "demo.hex").read_bytes())
    chip_args = [sys.executable, "-m", "sim.vchip", "--type", str(TARGET), "--freq", str(CRYSTAL_INDEX),
                 "--com-dir", str(com_dir), "--com", str(COM), "--record", str(run / "chip.jsonl"),
                 "--dump-flash", str(run / "chip_flash.bin"), "--max-seconds", str(wait_s + CHIP_STOP_S)]
    if load is not None:
        chip_args += ["--load", f"{load}@{FLASH_BASE:#x}"]
    chip = subprocess.Popen(chip_args, cwd=REPO, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        pty = chip.stdout.readline().decode().strip()
        if not pty:
            raise DemoFailed(f"the virtual chip of {name} did not start")
        cmd = [zp4, f"/C={COM}", f"/T={TARGET}", f"/B={BAUD}", f"/F={CRYSTAL_MHZ}", "/DEBUG=1", *args]
        say(f"{name}: virtual chip (type {TARGET}, QSPI flash at {FLASH_BASE:08X}) on {pty} = "
            f"{com_dir}/COM{COM}")
        say(f"{name}: ZP4_COM_DIR={com_dir} {' '.join(cmd[1:])}")
        try:
            p = subprocess.run(cmd, cwd=run, env=dict(os.environ, ZP4_COM_DIR=str(com_dir)),
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=wait_s)
        except subprocess.TimeoutExpired:
            raise DemoFailed(f"{name}: ZP4 did not end within {wait_s:.0f} s") from None
    finally:
        end_process(chip, CHIP_STOP_S)
        (com_dir / f"COM{COM}").unlink(missing_ok=True)
    console = p.stdout.decode("utf-8", "replace")
    (run / "console.txt").write_text(console)
    print(f"---- ZP4 console, {name} " + "-" * 40)
    # Progress lines end in a carriage return on a terminal; here each gets its own line.
    print(console.replace("\r", "\n").rstrip("\n"))
    print("-" * 60)
    say(f"{name}: ZP4 exit status {p.returncode}; session log {run / 'Zp4.log'}")
    RUNS.append((name, " ".join(cmd[1:]), p.returncode, run / "Zp4.log"))
    return p.returncode, console


def main():
    stop_on_sigterm()
    p = argparse.ArgumentParser(prog="python3 -m sim.demo_zp4", description=__doc__.split("\n\n")[0])
    p.add_argument("--zp4", required=True, help="the ZP4 program")
    p.add_argument("--out", required=True, help="folder for the image, logs and dumps")
    p.add_argument("--wait", type=float, default=60.0, help="bound in seconds on each ZP4 run (default 60)")
    p.add_argument("--size", type=int, default=40000, help="bytes of random data to program (default 40000)")
    args = p.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    try:
        data = random_image(out, "demo", args.size, FLASH_BASE)
        say(f"{len(data)} random bytes in {out / 'demo.bin'}, as Intel HEX at {FLASH_BASE:08X} "
            f"(objcopy) in {out / 'demo.hex'}")
        rc, _ = run_zp4(args.zp4, out, "1_program", ["/I=demo.hex"], args.wait)
        if rc != 0:
            raise DemoFailed(f"programming ended with {rc}")
        flash = out / "1_program" / "chip_flash.bin"
        if not flash.exists() or flash.read_bytes()[:len(data)] != data:
            raise DemoFailed(f"the chip's flash ({flash}) does not start with the image")
        say(f"1_program: the chip's flash holds the {len(data)} bytes of demo.bin at {FLASH_BASE:08X}")

        rc, console = run_zp4(args.zp4, out, "2_verify", ["/VERIFY=demo.hex"], args.wait, load=flash)
        if rc != 0 or "VERIFICATION OK" not in console:
            raise DemoFailed(f"verify ended with {rc}")

        rc, _ = run_zp4(args.zp4, out, "3_read_back", [f"/READ=(readback.bin,{FLASH_BASE:08X},{len(data):X})"],
                        args.wait, load=flash)
        back = out / "3_read_back" / "readback.bin"
        if rc != 0:
            raise DemoFailed(f"read-back ended with {rc}")
        got = back.read_bytes() if back.exists() else b""
        if got != data:
            raise DemoFailed(f"{back} ({len(got)} bytes) differs from demo.bin ({len(data)} bytes)")
        say(f"3_read_back: {back} equals demo.bin ({len(data)} bytes)")

        changed = bytearray(flash.read_bytes())
        changed[len(data) // 2] ^= 0x01
        changed_file = out / "changed_flash.bin"
        changed_file.write_bytes(changed)
        say(f"4_verify_changed: the same verify against a flash with one bit flipped at "
            f"{FLASH_BASE + len(data) // 2:08X}")
        rc, console = run_zp4(args.zp4, out, "4_verify_changed", ["/VERIFY=demo.hex"], args.wait,
                              load=changed_file)
        if rc != CRC_ERROR or "## VERIFICATION NOT OK ##" not in console:
            raise DemoFailed(f"verify of a changed flash ended with {rc}, not {CRC_ERROR} (CRC32 Data error)")
        say(f"4_verify_changed: ZP4 found the difference and ended with {CRC_ERROR} as it should")
        ok = True
    except DemoFailed as e:
        print(f"demo: FAILED: {e}", file=sys.stderr, flush=True)
        ok = False
    except (OSError, subprocess.SubprocessError) as e:
        print(f"demo: FAILED: {type(e).__name__}: {e}", file=sys.stderr, flush=True)
        ok = False
    print("demo: summary of the ZP4 part" + ("" if ok else " (FAILED, see above)") + ":")
    for name, cmd, rc, log in RUNS:
        print(f"  - {name}: ZP4 {cmd} -> exit status {rc}, session log {log}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
