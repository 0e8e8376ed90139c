"""The headset's radio module behind its MCU.

On MXP 0xA1 with target 0x36 (see cmd_mcu_upgrade) the MCU answers and puts the radio module
into its UART boot mode: from then on every byte on the line goes to a virtual radio chip of
sim.vchip (type 12 at 20.736 MHz: boot ROM at 19200 baud without STX, preloader at 19200 that
code 9 switches to 230400, then the flash loader). The module's flash is a QSPI flash addressed
by flash offset from 0; the flash loader wants WRITE_CONFIG_REQ with Config 3 and OffsetAddr
0x60000000, where the flash is mapped. The flash keeps its contents across boot-mode entries.

The MCU listens along: an MXP 0xA4 request with 0x34, 0x00 (at whatever rate the line runs) stops
the radio module, gives the line back to the MCU, writes the flash to --zek-flash-out and is
answered (event "zek_end" with the rate it came at). Chip events are recorded with the prefix
"zek_" (zek_boot_soh, zek_pre_baud, zek_rx, zek_tx, zek_erase, zek_program, ...).

Faults: --zek-fault no-module (the MCU answers 0x36 but nothing answers on the line),
wrong-ack (the boot ROM answers the length with 0x15), bad-chk (the boot ROM sends a wrong
check byte), no-sync (the preloader ignores 0x01), no-03 (it ignores 0x03), pre-bad-chk (a
wrong check byte after the flash loader); --zek-mail-fault SPEC as sim.vchip's --mail-fault
(split, wrong-prim, status, data, silent, crc, ...); a fault's counts run over every boot-mode
entry of the headset. --zek-pace makes the module take the
wire time of every byte.
"""

import threading
import zlib

from sim.vchip import Faults, QueueLink, VirtualChip
from sim.vchip.faults import MailFault
from sim.vchip.memory import QspiFlash
from sim.vheadset import mxp

ZEK_TYPE = 12  # DA14195 with QSPI flash
ZEK_FREQ = 1  # 20.736 MHz: boot ROM and preloader at 19200
FLASH_BYTES = 0x200000
FLASH_MAPPED_AT = 0x60000000
UPG_ENTER = 0xA1
UPG_END = 0xA4
END_PAYLOAD = bytes([0x34, 0x00])  # the MCU is named as the target: it takes the line back
END_SCAN_KEEP = 32  # bytes kept between blocks so an 0xA4 frame split over two is still seen
END_MAX_PAYLOAD = 16
STOP_JOIN_S = 2.0

BOOT_FAULTS = {
    "no-module": {},
    "wrong-ack": {"wrong_ack": 1},
    "bad-chk": {"wrong_chk": 1},
    "no-sync": {"preloader_ignore_01": 1 << 30},
    "no-03": {"preloader_ignore_03": 1 << 30},
    "pre-bad-chk": {"preloader_bad_chk": True},
}


class ModuleFlash(QspiFlash):
    """QSPI flash addressed by offset; the loader is told the address it is mapped at."""

    def __init__(self, record):
        super().__init__(0, FLASH_BYTES, record)

    def _check(self, addr, config):
        if config is None:
            return "flash loader not configured (no WRITE_CONFIG_REQ)"
        if config["config"] != self.config_needed:
            return f"WRITE_CONFIG_REQ Config={config['config']}, this flash needs {self.config_needed}"
        if config["offset"] != FLASH_MAPPED_AT:
            return f"WRITE_CONFIG_REQ OffsetAddr={config['offset']:08X}, flash mapped at {FLASH_MAPPED_AT:08X}"
        return None


def add_arguments(parser):
    parser.add_argument("--zek-flash-out", default=None, metavar="FILE",
                        help="file that receives the radio module's flash when the MCU takes the line back")
    parser.add_argument("--zek-fault", action="append", default=[], choices=sorted(BOOT_FAULTS),
                        help="radio module boot fault (repeatable)")
    parser.add_argument("--zek-mail-fault", action="append", default=[], metavar="SPEC",
                        help="fault in the radio module's mail answers, as sim.vchip --mail-fault")
    parser.add_argument("--zek-pace", action="store_true",
                        help="the radio module takes the wire time of every byte")


def check_arguments(options):
    for spec in options.zek_mail_fault:
        MailFault(spec)


def _state(dev):
    st = dev.state.get("zek")
    if st is None:
        record = lambda **f: _record(dev, f)  # noqa: E731
        # Flash and faults belong to the module, not to one boot: a fault that hit the first
        # run does not come back on a retry.
        st = {"flash": ModuleFlash(record), "faults": _faults(dev.options), "chip": None, "thread": None,
              "stop": None, "tail": b"", "entries": 0}
        dev.state["zek"] = st
    return st


def _record(dev, fields):
    fields["event"] = "zek_" + fields.get("event", "event")
    dev.record(**fields)


def _faults(options):
    kwargs = {}
    for name in options.zek_fault:
        kwargs.update(BOOT_FAULTS[name])
    return Faults(mail_faults=[MailFault(spec) for spec in options.zek_mail_fault], **kwargs)


def enter_boot(dev, frame):
    """0xA1 with 0x36: answer as the MCU, then the line belongs to the radio module."""
    st = _state(dev)
    _stop_module(st)
    dev.answer(UPG_ENTER, b"\0")
    st["entries"] += 1
    st["tail"] = b""
    dev.record(event="zek_enter", entries=st["entries"])
    if "no-module" not in dev.options.zek_fault:
        link = QueueLink(on_output=dev.pty.write, baud_source=dev.pty.baud)
        stop = threading.Event()
        chip = VirtualChip(link, ZEK_TYPE, ZEK_FREQ, memories=[st["flash"]], faults=st["faults"],
                           record=lambda **f: _record(dev, f), pace=dev.options.zek_pace, send_stx=False,
                           check_lengths=False, stop=stop)
        thread = threading.Thread(target=chip.run, name="zek-module", daemon=True)
        st.update(chip=chip, link=link, thread=thread, stop=stop)
        thread.start()
    dev.raw_consumer = _on_line


def power_off(dev):
    """The module stops with the headset's power; its flash keeps what it was programmed with."""
    st = dev.state.get("zek")
    if st is not None:
        _stop_module(st)
        st["tail"] = b""


def _stop_module(st):
    if st["thread"] is not None:
        st["stop"].set()
        st["thread"].join(STOP_JOIN_S)
    st.update(chip=None, thread=None, stop=None)


def _end_request(data):
    """True when `data` holds a complete, correct MXP 0xA4 request that names the MCU."""
    at = data.find(bytes([mxp.FROM_TOOL, mxp.START2, UPG_END]))
    while at >= 0:
        if len(data) - at >= 5:
            length = data[at + 3] | data[at + 4] << 8
            total = 5 + length + 1
            if length <= END_MAX_PAYLOAD and len(data) - at >= total:
                frame = data[at:at + total]
                if mxp.xor(frame[:-1]) == frame[-1] and frame[5:-1] == END_PAYLOAD:
                    return True
        at = data.find(bytes([mxp.FROM_TOOL, mxp.START2, UPG_END]), at + 1)
    return False


def _on_line(dev, data):
    st = _state(dev)
    seen = st["tail"] + bytes(data)
    if _end_request(seen):
        _hand_back(dev, st)
        return
    st["tail"] = seen[-END_SCAN_KEEP:]
    if st["thread"] is not None:
        st["link"].send(bytes(data))


def _hand_back(dev, st):
    _stop_module(st)
    dev.raw_consumer = None
    flash = st["flash"]
    if dev.options.zek_flash_out:
        with open(dev.options.zek_flash_out, "wb") as f:
            f.write(flash.data)
    dev.record(event="zek_end", baud=dev.pty.baud(), flash_crc32=zlib.crc32(flash.data))
    dev.answer(UPG_END, b"\0", any_rate=True)
