"""python3 -m sim.vheadset: a virtual headset on a fresh pty.

The first output line is the pty slave path (the client opens it as its serial port).
The headset runs until SIGTERM or SIGINT, until --max-seconds have passed, or until it hangs
up (SIGUSR1, or --fault hangup-after=N); it then exits with status 0. With --unplug deaf an
unplug leaves the pty open and the headset runs on, deaf until SIGUSR2 plugs it in again.
"""

import argparse
import importlib
import pkgutil
import signal
import sys

import sim.vheadset
from sim.vheadset.device import Faults, VirtualHeadset

FAULT_HELP = """faults (repeat --fault for several):
  corrupt-check[=N]  corrupt the check byte of the first N answers (default 1)
  split[=N]          write every answer in N pieces, 30 ms apart (default 2)
  silent             receive and record, never answer
  delay=MS           send every answer MS milliseconds late
  hangup-after=N     drop the line once N frames have arrived (0: at once)
signals: SIGUSR1 drops the line at once (an unplug); SIGUSR2 ends the silent fault (a headset
in its cradle powered on late) and plugs a deaf headset in again; SIGTERM/SIGINT end the
headset."""


def command_modules():
    for info in pkgutil.iter_modules(sim.vheadset.__path__):
        if info.name.startswith("cmd_"):
            yield importlib.import_module(f"sim.vheadset.{info.name}")


def main(argv=None):
    modules = list(command_modules())
    parser = argparse.ArgumentParser(
        prog="python3 -m sim.vheadset",
        description="Virtual headset speaking MXP on a pty.",
        epilog=FAULT_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--record", metavar="FILE.jsonl", help="append every frame as a JSON line")
    parser.add_argument("--link", metavar="PATH", help="also make PATH a symlink to the pty")
    parser.add_argument("--fault", action="append", metavar="FAULT", help="inject a fault (see below)")
    parser.add_argument("--max-seconds", type=float, default=0.0, help="end after this long (0: never)")
    parser.add_argument("--unplug", choices=("hangup", "deaf"), default="hangup",
                        help="what an unplug (SIGUSR1, hangup-after, --upg-hangup-block) does: hangup closes "
                             "the pty, so the client's port fails; deaf keeps it open while the headset, "
                             "without power, drops what it receives and answers nothing, until SIGUSR2 "
                             "plugs it in again as a freshly started headset (for a client whose system "
                             "cannot take a pty hanging up, such as wine)")
    parser.add_argument("--pace", action="store_true",
                        help="take the wire time of every MXP frame at the rate the client set (10 bits a byte)")
    for module in modules:
        if hasattr(module, "add_arguments"):
            module.add_arguments(parser)
    options = parser.parse_args(argv)
    try:
        Faults(options.fault or [])
        for module in modules:
            if hasattr(module, "check_arguments"):
                module.check_arguments(options)
    except ValueError as e:
        parser.error(str(e))

    dev = VirtualHeadset(options, link=options.link,
                         power_off=[m.power_off for m in modules if hasattr(m, "power_off")])
    signal.signal(signal.SIGTERM, lambda *_: dev.stop())
    signal.signal(signal.SIGINT, lambda *_: dev.stop())
    signal.signal(signal.SIGUSR1, lambda *_: dev.request_hang_up())
    signal.signal(signal.SIGUSR2, lambda *_: dev.power_on())
    print(dev.pty.path, flush=True)
    try:
        dev.run(options.max_seconds)
    finally:
        dev.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
