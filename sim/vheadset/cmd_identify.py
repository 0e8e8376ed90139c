"""MXP 0xB1, identify: four 16-byte zero-padded texts (device type, MCU, hardware and ZEK
versions)."""

from sim.vheadset import command

IDENTIFY = 0xB1
FIELD_BYTES = 16


def add_arguments(parser):
    parser.add_argument("--device-type", default="t3947-PU", help="device type text (t3947-BS/-PU/-XX)")
    parser.add_argument("--mcu-ver", default="V1.0.0.0", help="MCU firmware version text")
    parser.add_argument("--hw-ver", default="HW1.0", help="hardware version text")
    parser.add_argument("--zek-ver", default="V1.0.0.0", help="radio-module firmware version text")
    parser.add_argument(
        "--identify-len", type=int, default=4 * FIELD_BYTES, help="bytes of the identify answer actually sent"
    )


def check_arguments(options):
    for text in (options.device_type, options.mcu_ver, options.hw_ver, options.zek_ver):
        field(text)
    if options.identify_len < 0:
        raise ValueError("--identify-len must not be negative")


def field(text):
    raw = text.encode("utf-8")
    if len(raw) > FIELD_BYTES:
        raise ValueError(f"{text!r} does not fit a {FIELD_BYTES}-byte field")
    return raw.ljust(FIELD_BYTES, b"\0")


def identify_payload(options):
    payload = b"".join(
        field(t) for t in (options.device_type, options.mcu_ver, options.hw_ver, options.zek_ver)
    )
    return payload[: options.identify_len].ljust(options.identify_len, b"\0")


@command(IDENTIFY)
def on_identify(dev, frame):
    dev.answer(IDENTIFY, identify_payload(dev.options))
