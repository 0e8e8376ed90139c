"""A working directory for the headset tool with a demo upgrade package and settings.

    python3 -m sim.demo_package DIR [--seed N]

writes below DIR what the tool reads at start-up and during an upgrade:

- settings/<Base64 of "t3946.ini">: the Base64 text of the operator settings (English user
  interface, role page enabled, country code entry "JP" = 0x3C chosen, radio defaults flag 1,
  upgrade folder "demo");
- internal_upg/demo/T3946_upg.ini: the version list for hardware version HW1.0;
- internal_upg/demo/{MASTER_HEADSET,SLAVE_HEADSET}/HW1.0/MCU/<role>_app.bin: the MCU images;
- internal_upg/demo/{MASTER_HEADSET,SLAVE_HEADSET}/HW1.0/ZEK/: the radio image
  <role>_radio.spihex (Intel HEX records of 32 bytes, line feeds, two 64 KiB segments),
  pre_loader.bin and flash_loader.bin.

Every image holds pseudo-random bytes from the seed, so the bytes a virtual headset receives
can be compared with the files. The last line printed is a JSON object with the paths and the
values the demo checks against (see `build`).
"""

import argparse
import base64
import json
import random
from pathlib import Path

HW_VER = "HW1.0"
UPG_PATH = "demo"
COUNTRY_CODE = 0x3C
RADIO_DEFAULTS_FLAG = 1
VERSIONS = {
    "PU_MCU_APP": "PU_V2.1.0.0",
    "PU_ZEK_APP": "PZ_V2.1.0.0",
    "BS_MCU_APP": "BS_V2.1.0.0",
    "BS_ZEK_APP": "BZ_V2.1.0.0",
}
ROLES = {"MASTER_HEADSET": "bs", "SLAVE_HEADSET": "pu"}
MCU_IMAGE_BYTES = 5000  # four full 1 KiB blocks and a part block
# Radio image: data runs by flash offset, in two 64 KiB segments that are not neighbours, so
# that the tool programs and checks them as two flash regions; the odd length ends the image
# with a part word.
RADIO_RUNS = ((0x0000, 0x3000), (0x20000, 0x0A01))
PRELOADER_BYTES = 1749
FLASH_LOADER_BYTES = 6944
RECORD_BYTES = 32

SETTINGS_INI = f"""[Config]
Language=1
Logo=0
MS_Func=1
UpgPath={UPG_PATH}
CountryCodeChose=JP
ZEKNvsDefaultFlag={RADIO_DEFAULTS_FLAG}
[CountryCode]
EU=11
JP={COUNTRY_CODE:X}
[Version]
V=T3947 Headset Config demo
"""


def settings_file_name():
    return base64.b64encode(b"t3946.ini").decode()


def version_list():
    lines = ["[upgrade]", f"list={HW_VER}", f"[{HW_VER}]"]
    lines += [f"{key}={value}" for key, value in VERSIONS.items()]
    return "\n".join(lines) + "\n"


def hex_record(rtype, addr, data=b""):
    body = bytes([len(data), addr >> 8 & 0xFF, addr & 0xFF, rtype]) + data
    return ":" + (body + bytes([-sum(body) & 0xFF])).hex().upper() + "\n"


def spihex_text(runs):
    """Intel HEX text of {offset: bytes}: an extended linear address record at every change of
    the upper 16 bits, records that never cross a 64 KiB boundary, the end record last."""
    out = []
    upper = None
    for start in sorted(runs):
        data = runs[start]
        off = 0
        while off < len(data):
            addr = start + off
            if addr >> 16 != upper:
                upper = addr >> 16
                out.append(hex_record(4, 0, upper.to_bytes(2, "big")))
            n = min(RECORD_BYTES, len(data) - off, 0x10000 - (addr & 0xFFFF))
            out.append(hex_record(0, addr & 0xFFFF, data[off:off + n]))
            off += n
    out.append(hex_record(1, 0))
    return "".join(out)


def build(root, seed=3947):
    """Writes the working directory `root` and returns what the demo checks against: the MCU
    image, radio image, its data runs (offset in hex -> length) and the boot stages per role."""
    rnd = random.Random(seed)
    root = Path(root)
    (root / "settings").mkdir(parents=True, exist_ok=True)
    (root / "settings" / settings_file_name()).write_bytes(base64.b64encode(SETTINGS_INI.encode()))
    pkg = root / "internal_upg" / UPG_PATH
    pkg.mkdir(parents=True, exist_ok=True)
    (pkg / "T3946_upg.ini").write_text(version_list())
    summary = {"workdir": str(root), "hw_ver": HW_VER, "country_code": COUNTRY_CODE,
               "radio_defaults_flag": RADIO_DEFAULTS_FLAG, "versions": VERSIONS, "roles": {}}
    for folder, role in ROLES.items():
        mcu = pkg / folder / HW_VER / "MCU"
        zek = pkg / folder / HW_VER / "ZEK"
        mcu.mkdir(parents=True, exist_ok=True)
        zek.mkdir(parents=True, exist_ok=True)
        (mcu / f"{role}_app.bin").write_bytes(rnd.randbytes(MCU_IMAGE_BYTES))
        runs = {start: rnd.randbytes(n) for start, n in RADIO_RUNS}
        (zek / f"{role}_radio.spihex").write_text(spihex_text(runs))
        (zek / "pre_loader.bin").write_bytes(rnd.randbytes(PRELOADER_BYTES))
        (zek / "flash_loader.bin").write_bytes(rnd.randbytes(FLASH_LOADER_BYTES))
        summary["roles"][role] = {
            "mcu_image": str(mcu / f"{role}_app.bin"),
            "radio_image": str(zek / f"{role}_radio.spihex"),
            "radio_runs": {f"{start:#x}": len(data) for start, data in runs.items()},
        }
    return summary


def spihex_flash(path, size):
    """The flash of `size` bytes as it holds the .spihex file `path` after programming: the
    file's data bytes at their offsets, 0xFF (erased) elsewhere."""
    flash = bytearray(b"\xff" * size)
    upper = 0
    for line in Path(path).read_text().splitlines():
        raw = bytes.fromhex(line[1:])
        n, addr, rtype, data = raw[0], raw[1] << 8 | raw[2], raw[3], raw[4:4 + raw[0]]
        if rtype == 4:
            upper = int.from_bytes(data, "big") << 16
        elif rtype == 0:
            flash[upper + addr:upper + addr + n] = data
    return bytes(flash)


def main():
    p = argparse.ArgumentParser(prog="python3 -m sim.demo_package", description=__doc__.split("\n\n")[0])
    p.add_argument("dir", help="working directory to fill")
    p.add_argument("--seed", type=int, default=3947, help="seed of the image bytes")
    args = p.parse_args()
    print(json.dumps(build(args.dir, args.seed)))


if __name__ == "__main__":
    main()
