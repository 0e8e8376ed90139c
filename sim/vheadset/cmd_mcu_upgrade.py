"""MCU firmware upgrade over MXP, as the headset's MCU and its loader answer it.

0xA1 with target 0x34 in the application: answered, then the MCU restarts into its loader
and ignores the line for --upg-restart seconds. 0xA1 in the loader is answered at once.
0xA2 (loader only): target, "pp.bin", a zero byte and the image size, most significant byte
first. 0xA3: target, block number (1, 2, ... wrapping at 256) and 1024 data bytes. 0xA4:
target and 0x00; the image is complete, it is written to --upg-image-out and the MCU starts
its new application. 0xA1 with target 0x36 puts the radio module into its boot mode
(cmd_zek).

A request that breaks these rules is recorded (event "upg_reject" with the reason) and not
answered, as the loader drops what it cannot use. Faults: --upg-no-answer stays silent on one
command, --upg-flood answers one command with a stream of other packets only,
--upg-hangup-block unplugs the headset once, when that block first arrives (as --unplug
says), --upg-block-skew makes the loader expect other block numbers than the tool sends.
"""

import os

from sim.vheadset import cmd_zek, command

UPG_ENTER = 0xA1
UPG_FILE_INFO = 0xA2
UPG_BLOCK = 0xA3
UPG_END = 0xA4
TARGET_MCU = 0x34
TARGET_ZEK = 0x36
IMAGE_NAME = b"pp.bin"
BLOCK_BYTES = 1024
FLOOD_CMD = 0xB1  # an answer nobody asked for
FLOOD_PERIOD_S = 0.2


def add_arguments(parser):
    parser.add_argument("--upg-restart", type=float, default=1.0,
                        help="seconds the MCU ignores the line while it restarts into its loader")
    parser.add_argument("--upg-image-out", default=None,
                        help="file that receives the image when 0xA4 completes it")
    parser.add_argument("--upg-no-answer", default=None, metavar="CMD[:N]",
                        help="stay silent on the N-th (default first) request CMD, e.g. A3:2")
    parser.add_argument("--upg-flood", default=None, metavar="CMD[:N]",
                        help="answer the N-th request CMD only with unrelated packets, without end")
    parser.add_argument("--upg-hangup-block", type=int, default=None, metavar="N",
                        help="unplug the headset when the N-th 0xA3 block first arrives")
    parser.add_argument("--upg-block-skew", type=int, default=0, metavar="K",
                        help="the loader expects every block number K higher than the tool's count")


def _parse_pick(text):
    """'A3:2' -> (0xA3, 2); 'A2' -> (0xA2, 1)."""
    if not text:
        return None
    cmd, _, nth = text.partition(":")
    return int(cmd, 16), int(nth) if nth else 1


def _state(dev):
    st = dev.state.setdefault("mcu_upgrade", None)
    if st is None:
        st = {
            "mode": "app",  # app, restarting, loader
            "size": None,
            "blocks": [],
            "counts": {},
            "cut": False,  # --upg-hangup-block has unplugged the headset
            "no_answer": _parse_pick(dev.options.upg_no_answer),
            "flood": _parse_pick(dev.options.upg_flood),
        }
        dev.state["mcu_upgrade"] = st
    return st


def _swallow(dev, data):
    dev.record(event="upg_ignored", size=len(data))


def _flood(dev):
    if dev.state.get("upg_flooding"):
        dev.answer(FLOOD_CMD, b"\0" * 4)
        dev.call_later(FLOOD_PERIOD_S, lambda: _flood(dev))


def _reject(dev, frame, reason):
    dev.record(event="upg_reject", cmd=frame.cmd, reason=reason)


def _fault(dev, st, frame):
    """True when an injected fault takes this request over."""
    n = st["counts"][frame.cmd] = st["counts"].get(frame.cmd, 0) + 1
    if st["no_answer"] == (frame.cmd, n):
        dev.record(event="upg_fault", fault="no_answer", cmd=frame.cmd, nth=n)
        return True
    if st["flood"] == (frame.cmd, n):
        dev.record(event="upg_fault", fault="flood", cmd=frame.cmd, nth=n)
        dev.state["upg_flooding"] = True
        _flood(dev)
        return True
    return False


def power_off(dev):
    """The MCU starts afresh in its application: what its loader had of an image is gone. The
    fault counts stay, so a fault that struck once does not strike the retry again."""
    st = _state(dev)
    st.update(mode="app", size=None, blocks=[])
    dev.state["upg_flooding"] = False


def _restarted(dev):
    st = _state(dev)
    st["mode"] = "loader"
    dev.raw_consumer = None
    dev.record(event="upg_loader")


@command(UPG_ENTER)
def on_enter(dev, frame):
    st = _state(dev)
    if len(frame.payload) != 1 or frame.payload[0] not in (TARGET_MCU, TARGET_ZEK):
        return _reject(dev, frame, "bad target")
    if _fault(dev, st, frame):
        return None
    if frame.payload[0] == TARGET_ZEK:
        return cmd_zek.enter_boot(dev, frame)
    dev.answer(UPG_ENTER, b"\0")
    if st["mode"] == "app":
        # Restart into the loader: nothing on the line is heard until it runs.
        st["mode"] = "restarting"
        dev.raw_consumer = _swallow
        dev.call_later(dev.options.upg_restart, lambda: _restarted(dev))
    return None


@command(UPG_FILE_INFO)
def on_file_info(dev, frame):
    st = _state(dev)
    p = frame.payload
    if st["mode"] != "loader":
        return _reject(dev, frame, "not in the loader")
    if len(p) != 12 or p[0] != TARGET_MCU or p[1:7] != IMAGE_NAME or p[7] != 0:
        return _reject(dev, frame, "bad file info")
    size = int.from_bytes(p[8:12], "big")
    if size == 0:
        return _reject(dev, frame, "empty image")
    if _fault(dev, st, frame):
        return None
    st["size"] = size
    st["blocks"] = []
    dev.record(event="upg_file_info", name=IMAGE_NAME.decode(), size=size)
    dev.answer(UPG_FILE_INFO, b"\0")
    return None


@command(UPG_BLOCK)
def on_block(dev, frame):
    st = _state(dev)
    p = frame.payload
    if st["size"] is None:
        return _reject(dev, frame, "block before file info")
    if len(p) != 2 + BLOCK_BYTES or p[0] != TARGET_MCU:
        return _reject(dev, frame, f"bad block size {len(p)}")
    expected = (len(st["blocks"]) + 1 + dev.options.upg_block_skew) & 0xFF
    if p[1] != expected:
        return _reject(dev, frame, f"block number {p[1]}, expected {expected}")
    if dev.options.upg_hangup_block == len(st["blocks"]) + 1 and not st["cut"]:
        st["cut"] = True
        dev.record(event="upg_fault", fault="hangup", block=len(st["blocks"]) + 1)
        dev.hang_up()
        return None
    if _fault(dev, st, frame):
        return None
    st["blocks"].append(bytes(p[2:]))
    dev.record(event="upg_block", number=p[1], index=len(st["blocks"]))
    dev.answer(UPG_BLOCK, b"\0")
    return None


@command(UPG_END)
def on_end(dev, frame):
    st = _state(dev)
    if frame.payload != bytes([TARGET_MCU, 0]):
        return _reject(dev, frame, "bad end")
    if st["size"] is None:
        return _reject(dev, frame, "end before file info")
    data = b"".join(st["blocks"])
    size = st["size"]
    if len(data) < size:
        return _reject(dev, frame, f"image short: {len(data)} of {size} bytes")
    if _fault(dev, st, frame):
        return None
    image, padding = data[:size], data[size:]
    if dev.options.upg_image_out:
        # Whole or not at all: a reader that sees the file never gets it half written.
        part = dev.options.upg_image_out + ".part"
        with open(part, "wb") as f:
            f.write(image)
        os.replace(part, dev.options.upg_image_out)
    dev.record(event="upg_end", size=size, blocks=len(st["blocks"]),
               padding=len(padding), padding_ff=all(b == 0xFF for b in padding))
    st["mode"] = "app"
    st["size"] = None
    dev.answer(UPG_END, b"\0")
    return None
