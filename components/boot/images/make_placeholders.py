#!/usr/bin/env python3
"""Writes the placeholder target code blocks of this folder.

The real blocks are target firmware that ships with the product. Until they are dropped in,
each file holds a deterministic placeholder of the real block's length: a text line naming
the block, then bytes of an xorshift32 sequence seeded from the file name. Rerunning gives
the same bytes. Run with --force to overwrite files that exist (real blocks included).
"""

import sys
import zlib
from pathlib import Path

# File name (t<type>_<type name>_stage<n>[_freq<index>...]) and length in bytes.
BLOCKS = {
    "t04_SC14480_BMC_stage1_freq0.bin": 872,
    "t04_SC14480_BMC_stage1_freq1.bin": 876,
    "t04_SC14480_BMC_stage2.bin": 3340,
    "t05_SC14450_EXT_FLASH_BMC_stage1.bin": 3884,
    "t06_SC14441_EXT_QSPI_FLASH_BMC_stage1_freq0_freq3.bin": 780,
    "t06_SC14441_EXT_QSPI_FLASH_BMC_stage1_freq1_freq2.bin": 784,
    "t06_SC14441_EXT_QSPI_FLASH_BMC_stage2.bin": 6597,
    "t09_SC14452_EXT_FLASH_BMC_stage1.bin": 4020,
    "t11_SC14MIPS_QSPI_FLASH_BMC_stage1.bin": 11627,
    "t12_DA14195QSPI_FLASH_BMC_stage1.bin": 1749,
    "t12_DA14195QSPI_FLASH_BMC_stage2.bin": 6944,
    "t13_DA14495QSPI_FLASH_BMC_stage1.bin": 1757,
    "t13_DA14495QSPI_FLASH_BMC_stage2.bin": 6944,
}


def placeholder(name, length):
    head = f"ZP4 placeholder {name}: replace with the real target code block\n".encode()
    out = bytearray(head[:length])
    x = zlib.crc32(name.encode()) or 1
    while len(out) < length:
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out.append(x & 0xFF)
    return bytes(out)


def main():
    force = "--force" in sys.argv[1:]
    here = Path(__file__).resolve().parent
    for name, length in BLOCKS.items():
        path = here / name
        if path.exists() and not force:
            continue
        path.write_bytes(placeholder(name, length))


if __name__ == "__main__":
    main()
