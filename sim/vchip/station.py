"""A station of virtual chips: `--count N` starts N chips in one call, each in a process of its
own (no chip waits for another's interpreter) on its own pty and COM<n> link, with its own
record, dumps and faults."""

import os
import signal
import sys
from pathlib import PurePath

HELP = """station (--count N with --com-dir DIR --com FIRST):
  N chips on DIR/COM<FIRST> .. DIR/COM<FIRST+N-1>, each in its own process with the options
  given; the first N output lines are their pty paths, in COM order. --record, --dump-flash
  and --dump-info name one file per chip, with _COM<n> before the extension (rec.jsonl ->
  rec_COM5.jsonl). --fault-on COM:NAME[=VALUE] gives the chip on COM<COM> a fault option of
  its own: NAME is a boot fault option above without its dashes, for example
  5:mail-fault=PROG_FLASH_REQ:hangup,after=3 (it hangs up at its fourth PROG_FLASH_REQ),
  6:no-stx, 7:wrong-ack=5. SIGTERM or SIGINT stop every chip; the station ends when all of
  its chips have ended, with status 0."""


def per_chip_path(path, com):
    """rec.jsonl -> rec_COM5.jsonl (in the same folder)."""
    p = PurePath(path)
    return str(p.with_name(f"{p.stem}_COM{com}{p.suffix}"))


def fault_args(parser, spec):
    """'5:mail-fault=SPEC' -> (5, ['--mail-fault', 'SPEC']); 'no-stx' style flags take no value."""
    com_text, sep, option = spec.partition(":")
    name, eq, value = option.partition("=")
    known = {s for a in parser.fault_group._group_actions for s in a.option_strings}
    if not sep or not com_text.isdigit() or f"--{name}" not in known:
        parser.error(f"bad --fault-on {spec!r}: want COM:NAME[=VALUE], NAME one of "
                     f"{', '.join(sorted(k[2:] for k in known))}")
    return int(com_text), [f"--{name}"] + ([value] if eq else [])


def chip_argvs(parser, o, argv):
    """{com: the argument list of that chip}; later options override the shared ones."""
    if o.count < 1:
        parser.error("--count wants 1 or more")
    if o.com is None:
        parser.error("--count needs --com-dir and --com")
    coms = list(range(o.com, o.com + o.count))
    own = {com: ["--com", str(com)] for com in coms}
    for com in coms:
        for option, path in (("--record", o.record), ("--dump-flash", o.dump_flash), ("--dump-info", o.dump_info)):
            if path:
                own[com] += [option, per_chip_path(path, com)]
    for spec in o.fault_on:
        com, args = fault_args(parser, spec)
        if com not in own:
            parser.error(f"--fault-on {spec!r}: COM{com} is not one of the station's COM{coms[0]}..COM{coms[-1]}")
        own[com] += args
    return {com: list(argv) + own[com] for com in coms}


def run(parser, o, argv, check, run_chip):
    """Starts every chip (each checked first with `check(options)`), prints their pty paths and
    waits until all have ended. Returns the exit status."""
    argvs = chip_argvs(parser, o, argv)
    options = {com: parser.parse_args(a) for com, a in argvs.items()}
    for chip_o in options.values():
        check(chip_o)
    children = {}

    def stop_all(*_):
        for pid in list(children):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    signal.signal(signal.SIGTERM, stop_all)
    signal.signal(signal.SIGINT, stop_all)
    status = 0
    for com, chip_o in options.items():
        r, w = os.pipe()
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                signal.signal(signal.SIGTERM, signal.SIG_DFL)
                signal.signal(signal.SIGINT, signal.SIG_DFL)
                os.close(r)
                os.dup2(w, 1)  # the chip's one output line, its pty path, goes to the station
                os.close(w)
                code = run_chip(parser, chip_o)
            except SystemExit as e:
                code = e.code if isinstance(e.code, int) else 2
            except Exception as e:  # the station's line says which chip; this one says why
                print(f"sim.vchip: COM{com}: {e}", file=sys.stderr)
            finally:
                sys.stdout.flush()
                os._exit(code)
        os.close(w)
        children[pid] = com
        with os.fdopen(r) as fh:
            path = fh.readline().rstrip("\n")
        if not path:
            print(f"sim.vchip: the chip on COM{com} did not start", file=sys.stderr)
            stop_all()
            status = 2
            break
        print(path, flush=True)
    while children:
        try:
            pid, _ = os.wait()
        except ChildProcessError:
            break
        children.pop(pid, None)
    return status
