"""python3 -m sim.vchip: a virtual radio chip on a fresh pty (see the package docs, or --help)."""

import argparse
import signal
import sys
import threading

from sim.ptydev import PtyDevice, Recorder
from sim.vchip.chip import ACCEPTED_TYPES, MEMORY_HELP, VirtualChip, make_memory
from sim.vchip import station
from sim.vchip.faults import MAIL_FAULT_HELP, Faults


def _int(text):
    return int(text, 0)


def _load_spec(text):
    path, sep, addr = text.rpartition("@")
    if not sep:
        raise argparse.ArgumentTypeError("want FILE@ADDR")
    return path, int(addr, 0)


def build_parser():
    p = argparse.ArgumentParser(
        prog="python3 -m sim.vchip",
        description="Virtual radio chip on a pty: boot ROM, preloader, flash loader and flash memory. "
                    "The first output line is the pty path; the chip runs until SIGTERM or SIGINT "
                    "(or a hangup fault, or SIGUSR1, which drops the line at once like an unplug), "
                    "then writes its dumps and exits with status 0.",
        epilog=MEMORY_HELP + "\n\n" + MAIL_FAULT_HELP + "\n\n" + station.HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--type", type=int, required=True, choices=ACCEPTED_TYPES, help="target type")
    p.add_argument("--freq", type=int, required=True, choices=range(5), metavar="F",
                   help="crystal index 0..4 (10.368, 20.736, 24, 12, 26 MHz)")
    p.add_argument("--flash", action="append", metavar="KIND[@BASE][:SIZE]",
                   help="memory model (repeat for several; default: the type's usual flash)")
    p.add_argument("--qspi-sector", type=_int, default=0x1000, metavar="BYTES",
                   help="sector size of a QSPI flash, as it erases and reports it (default 4096)")
    p.add_argument("--com-dir", metavar="DIR", help="directory for the COM<N> link (ZP4_COM_DIR)")
    p.add_argument("--com", type=int, metavar="N", help="make DIR/COM<N> point at the pty")
    p.add_argument("--count", type=int, default=1, metavar="N",
                   help="a station: N chips on COM<FIRST>..COM<FIRST+N-1> (--com FIRST), one process each "
                        "(see below)")
    p.add_argument("--fault-on", action="append", default=[], metavar="COM:NAME[=VALUE]",
                   help="with --count: a fault option (below, without its dashes) for the chip on COM<COM> "
                        "alone, e.g. 5:mail-fault=PROG_FLASH_REQ:hangup,after=3 (repeatable)")
    p.add_argument("--record", metavar="FILE.jsonl", help="append every event as a JSON line")
    p.add_argument("--dump-flash", metavar="FILE", help="at exit, write the first memory (base to end) to FILE")
    p.add_argument("--dump-info", metavar="FILE", help="at exit, write the SC14480 info block to FILE")
    p.add_argument("--load", action="append", type=_load_spec, metavar="FILE@ADDR",
                   help="put FILE's bytes into memory at ADDR before the run (repeatable)")
    p.add_argument("--id", metavar="HEX", help="identification bytes instead of the type's defaults")
    p.add_argument("--pace", action="store_true", help="take the wire time of every byte at the current rate")
    p.add_argument("--max-seconds", type=float, default=0.0, metavar="S",
                   help="stop by itself after S seconds (0: never), a bound for scripts")
    p.add_argument("--stand-in-rate", type=int, metavar="R",
                   help="take a PC rate of R as matching the chip's non-standard rates (11111, 22222, "
                        "24074, ...): for a PC side that cannot set those rates, such as wine, which "
                        "leaves the line at 38400")
    p.add_argument("--no-length-check", action="store_true",
                   help="accept code blocks of any length (default: only the type's own lengths)")
    f = p.add_argument_group("boot faults")
    p.fault_group = f
    f.add_argument("--wrong-ack", type=int, default=0, metavar="K",
                   help="answer the first K SOH handshakes with 0x15 instead of ACK")
    f.add_argument("--wrong-chk", type=int, default=0, metavar="K",
                   help="send a wrong check byte after the first K first-stage blocks")
    f.add_argument("--no-stx", action="store_true", help="the boot ROM never sends STX (silence)")
    f.add_argument("--stx-stop-after", type=int, metavar="K",
                   help="the boot ROM falls silent after K SOH handshakes")
    f.add_argument("--boot-hangup", action="store_true",
                   help="drop the line once the first-stage block is in (before the check byte)")
    f.add_argument("--keep-loader", action="store_true",
                   help="the flash loader keeps running across runs: a reset, power-off or jump is "
                        "confirmed but the chip never returns to its boot ROM (a board without a reset line)")
    f.add_argument("--weak-bit", type=_int, metavar="ADDR",
                   help="every memory read that covers ADDR returns its byte with bit 0 flipped, in a "
                        "well-formed answer; the memory and its CRC-32 stay right")
    f.add_argument("--chatter", type=int, metavar="BAUD",
                   help="the chip runs its application instead of its boot ROM: it logs text lines "
                        "at BAUD without a pause and never answers")
    f.add_argument("--stx-byte", type=_int, default=0x02, metavar="B", help="announce with B instead of 0x02")
    f.add_argument("--preloader-ignore-01", type=int, default=0, metavar="K",
                   help="the preloader ignores the first K 0x01 sync bytes")
    f.add_argument("--preloader-ignore-03", type=int, default=0, metavar="K",
                   help="the preloader ignores the first K 0x03 bytes")
    f.add_argument("--preloader-bad-chk", action="store_true",
                   help="the preloader answers the flash loader block with a wrong check byte")
    f.add_argument("--busy-stuck", type=_int, default=0, metavar="BITS",
                   help="SC14480 control register bits (0x20, 0x10, 0x100) that never clear")
    f.add_argument("--mail-fault", action="append", default=[], metavar="SPEC",
                   help="fault in the mail answers (repeatable; see below)")
    return p


def _setup(parser, o, record):
    """Faults, memories and identification bytes of one chip; a bad value ends in parser.error."""
    try:
        faults = Faults(wrong_ack=o.wrong_ack, wrong_chk=o.wrong_chk, no_stx=o.no_stx,
                        stx_stop_after=o.stx_stop_after, stx_byte=o.stx_byte,
                        preloader_ignore_01=o.preloader_ignore_01, preloader_ignore_03=o.preloader_ignore_03,
                        preloader_bad_chk=o.preloader_bad_chk, busy_stuck=o.busy_stuck,
                        boot_hangup=o.boot_hangup, keep_loader=o.keep_loader, weak_bit=o.weak_bit,
                        mail_faults=o.mail_fault)
        memories = None
        if o.flash:
            memories = [make_memory(spec, o.type, record, o.busy_stuck, o.qspi_sector) for spec in o.flash]
        id_bytes = bytes.fromhex(o.id) if o.id else None
    except ValueError as e:
        parser.error(str(e))
    return faults, memories, id_bytes


def main(argv=None):
    parser = build_parser()
    argv = sys.argv[1:] if argv is None else list(argv)
    o = parser.parse_args(argv)
    if (o.com is None) != (o.com_dir is None):
        parser.error("--com-dir and --com go together")
    if o.count != 1 or o.fault_on:
        return station.run(parser, o, argv, lambda chip_o: _setup(parser, chip_o, lambda **_: None), run_chip)
    return run_chip(parser, o)


def run_chip(parser, o):
    """One chip on its pty until it stops; returns the exit status."""
    recorder = Recorder(o.record)
    faults, memories, id_bytes = _setup(parser, o, recorder.record)
    link = f"{o.com_dir}/COM{o.com}" if o.com is not None else None
    stop = threading.Event()
    pty = PtyDevice(link, halt=stop)
    chip = VirtualChip(pty, o.type, o.freq, memories=memories, faults=faults, record=recorder.record,
                       pace=o.pace, check_lengths=not o.no_length_check, id_bytes=id_bytes, stop=stop,
                       stand_in_rate=o.stand_in_rate, chatter=o.chatter)
    for path, addr in o.load or []:
        with open(path, "rb") as fh:
            try:
                chip.memory.load(addr, fh.read())
            except ValueError as e:
                parser.error(str(e))
    if o.max_seconds > 0:
        timer = threading.Timer(o.max_seconds, stop.set)
        timer.daemon = True
        timer.start()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGUSR1, lambda *_: chip.hangup.set())
    recorder.record(event="start", path=pty.path, link=link, target=o.type, freq=o.freq,
                    memories=[dict(kind=m.kind, base=m.base, size=m.size) for m in chip.models()])
    print(pty.path, flush=True)
    try:
        chip.run()
    finally:
        pty.close()
        dump(chip, o, recorder)
        recorder.close()
    return 0


def dump(chip, o, recorder):
    if o.dump_flash:
        m = chip.models()[0]
        with open(o.dump_flash, "wb") as fh:
            fh.write(m.data)
        recorder.record(event="dump", file=o.dump_flash, kind=m.kind, base=m.base, size=m.size)
    if o.dump_info:
        info = next((m.info for m in chip.models() if hasattr(m, "info")), None)
        if info is not None:
            with open(o.dump_info, "wb") as fh:
                fh.write(info)
            recorder.record(event="dump", file=o.dump_info, kind="info")


if __name__ == "__main__":
    sys.exit(main())
