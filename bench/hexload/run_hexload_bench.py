#!/usr/bin/env python3
"""HEX loading benchmark: ZP4's loader against `objcopy -I ihex -O binary` on the same file.

Makes a random binary (16 MiB by default), turns it into Intel HEX with objcopy, then runs
both programs on it several times, alternating, and prints the median wall times and their
ratio. Both runs are the same job: read the HEX file, write the flat image. The outputs must be
equal. Peak memory of the loader comes from /usr/bin/time -v and is set against its budget:
the image plus its in-use map plus 8 MiB.

    python3 bench/hexload/run_hexload_bench.py --bench BUILD/bench/hexload/zp4_hexload_bench
"""

import argparse
import filecmp
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1024 * 1024


def timed(cmd):
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t0


def peak_rss_kib(cmd):
    res = subprocess.run(["/usr/bin/time", "-v"] + cmd, check=True, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", res.stderr)
    return int(m.group(1))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bench", required=True, help="path of zp4_hexload_bench")
    ap.add_argument("--size-mib", type=int, default=16)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--address", type=lambda s: int(s, 0), default=0x01000000,
                    help="load address of the image (default 0x01000000)")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="zp4_hexload_") as tmp:
        raw = os.path.join(tmp, "image.raw")
        hexf = os.path.join(tmp, "image.hex")
        ours = os.path.join(tmp, "ours.bin")
        ref = os.path.join(tmp, "objcopy.bin")
        size = args.size_mib * MIB
        with open(raw, "wb") as f:
            f.write(os.urandom(size))
        subprocess.run(["objcopy", "-I", "binary", "-O", "ihex", "--change-addresses",
                        hex(args.address), raw, hexf], check=True)
        print(f"HEX file: {os.path.getsize(hexf) / MIB:.1f} MiB for a {args.size_mib} MiB image")

        ours_cmd = [args.bench, hexf, ours]
        ref_cmd = ["objcopy", "-I", "ihex", "-O", "binary", "--gap-fill", "0xff", hexf, ref]
        timed(ours_cmd)  # warm the page cache for both
        timed(ref_cmd)
        t_ours, t_ref = [], []
        for _ in range(args.runs):
            t_ours.append(timed(ours_cmd))
            t_ref.append(timed(ref_cmd))
        if not filecmp.cmp(ours, ref, shallow=False):
            print("FAIL: the loaded image differs from objcopy's binary")
            return 1

        m_ours, m_ref = statistics.median(t_ours), statistics.median(t_ref)
        print(f"zp4 loader : median {m_ours:.3f} s over {args.runs} runs")
        print(f"objcopy    : median {m_ref:.3f} s over {args.runs} runs")
        ratio = m_ref / m_ours
        print(f"ratio      : {ratio:.2f}x faster than objcopy (target >= 2x) -> "
              f"{'OK' if ratio >= 2 else 'MISSED'}")

        rss = peak_rss_kib(ours_cmd) * 1024
        budget = size + 3 + (size + 3) // 8 + 1 + 8 * MIB
        print(f"peak memory: {rss / MIB:.1f} MiB, budget image + map + 8 MiB = {budget / MIB:.1f} MiB "
              f"-> {'OK' if rss <= budget else 'OVER'}")
        print(f"objcopy peak memory: {peak_rss_kib(ref_cmd) / 1024:.1f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
