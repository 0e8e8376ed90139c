"""The udev rule for serial access (packaging/60-t3947-serial.rules), read by a small
interpreter of the rule forms it uses (==, !=, |-alternatives with *, GOTO, LABEL and
assignments): which devices get the seat user's access and are hidden from ModemManager."""

import fnmatch
import pathlib
import re

import pytest

RULE = pathlib.Path(__file__).resolve().parents[2] / "packaging" / "60-t3947-serial.rules"
KEY = re.compile(r'\s*([A-Z_]+(?:\{[^}]*\})?)\s*(==|!=|\+=|=)\s*"([^"]*)"\s*(?:,|$)')
GRANTED = {"GROUP": "dialout", "MODE": "0660", "ENV{ID_MM_DEVICE_IGNORE}": "1", "TAG": "uaccess"}


def parse(text):
    rules = []
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        keys, pos = [], 0
        while pos < len(line):
            m = KEY.match(line, pos)
            assert m, f"cannot read rule line: {line}"
            keys.append(m.groups())
            pos = m.end()
        rules.append(keys)
    return rules


def matches(value, pattern):
    return any(fnmatch.fnmatchcase(value or "", p) for p in pattern.split("|"))


def apply(rules, device):
    """What the rule assigns to a device (SUBSYSTEM, KERNEL and the USB parent's ATTRS)."""
    labels = {keys[0][2]: i for i, keys in enumerate(rules) if keys[0][0] == "LABEL"}
    out, i = {}, 0
    while i < len(rules):
        keys, jump = rules[i], None
        ok = True
        for key, op, value in keys:
            if op in ("==", "!="):
                attr = key[6:-1] if key.startswith("ATTRS{") else key
                have = device.get(attr)
                ok = ok and (matches(have, value) == (op == "=="))
        if ok:
            for key, op, value in keys:
                if key == "GOTO":
                    jump = value
                elif op in ("=", "+=") and key != "LABEL":
                    out[key] = value
        i = labels[jump] + 1 if jump else i + 1
    return out


def usb(kernel, vendor, product, subsystem="tty"):
    return {"SUBSYSTEM": subsystem, "KERNEL": kernel, "idVendor": vendor, "idProduct": product}


CASES = [
    ("ftdi-ft232r", usb("ttyUSB0", "0403", "6001"), True),
    ("ftdi-ft-x", usb("ttyUSB3", "0403", "6015"), True),
    ("cp210x", usb("ttyUSB1", "10c4", "ea60"), True),
    ("ch340", usb("ttyUSB2", "1a86", "7523"), True),
    ("ch341", usb("ttyUSB2", "1a86", "5523"), True),
    ("pl2303", usb("ttyUSB4", "067b", "2303"), True),
    # a USB modem keeps ModemManager and its own owner
    ("usb-modem-acm", usb("ttyACM0", "1e0e", "9001"), False),
    ("usb-modem-ttyusb", usb("ttyUSB5", "12d1", "1506"), False),
    # a bridge's IDs on a device that is no serial port, or a built-in port
    ("bridge-usb-node", usb("1-1", "0403", "6001", subsystem="usb"), False),
    ("built-in-port", {"SUBSYSTEM": "tty", "KERNEL": "ttyS0"}, False),
    ("bridge-vendor-other-product", usb("ttyUSB6", "0403", "ffff"), False),
]


@pytest.mark.parametrize("device,granted", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_only_the_listed_bridges_get_access(device, granted):
    assigned = apply(parse(RULE.read_text()), device)
    assert assigned == (GRANTED if granted else {})


def test_every_bridge_line_has_its_comment_and_the_text_says_how_to_add_one():
    lines = RULE.read_text().splitlines()
    id_lines = [i for i, l in enumerate(lines) if "ATTRS{idVendor}" in l]
    assert len(id_lines) >= 8
    for i in id_lines:
        assert lines[i - 1].startswith("# "), lines[i]
    text = RULE.read_text()
    assert "lsusb" in text and "/etc/udev/rules.d/" in text  # how to add another adapter
    assert "dialout" in text and "adduser" in text          # the alternative without a seat
