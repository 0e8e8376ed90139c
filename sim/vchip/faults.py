"""Faults the chip injects on request: in the boot ROM, the preloader and the mail answers."""

from sim.vchip.mails import PRIM, name_of

MAIL_FAULT_KINDS = ("silent", "crc", "wrong-prim", "status", "data", "split", "stray", "delay", "hangup")
MAIL_FAULT_HELP = """mail faults (--mail-fault REQUEST:KIND[,after=N][,times=N][,addr=A][,ms=N][,pieces=N]):
  REQUEST     a request name (PROG_FLASH_REQ) or number (17), or ANY
  silent      no confirmation at all (the request is still carried out)
  crc         the confirmation's CRC-16 is wrong
  wrong-prim  the confirmation carries another primitive number (its own + 2)
  status      the status byte is 0 (failure); confirmations without one get wrong data
  data        the last payload byte is inverted (wrong read data, wrong CRC-32 value)
  split       the confirmation goes out in `pieces` writes (default 3), `ms` apart
              (default 40; use ms=120 for gaps over the PC's 80 ms byte deadline)
  stray       a stray 0x00 byte follows the confirmation in the same write
  delay       the confirmation goes out `ms` milliseconds late
  hangup      the line is dropped when the request arrives (the chip then stops)
  after=N     answer the first N matching requests normally (default 0)
  times=N     fault this many matching requests, then behave (default 1; 0 = all)
  addr=A      only requests whose address field (payload bytes 1-4) is A"""


class MailFault:
    def __init__(self, spec):
        head, _, opts = spec.partition(",")
        request, sep, kind = head.partition(":")
        if not sep or kind not in MAIL_FAULT_KINDS:
            raise ValueError(f"bad mail fault {spec!r}: want REQUEST:KIND, KIND one of {', '.join(MAIL_FAULT_KINDS)}")
        if request.upper() == "ANY":
            self.prim = None
        elif request.upper() in PRIM:
            self.prim = PRIM[request.upper()]
        else:
            try:
                self.prim = int(request, 0)
            except ValueError:
                raise ValueError(f"unknown request {request!r} in {spec!r}") from None
        self.kind = kind
        self.after = 0
        self.times = 1
        self.addr = None
        self.ms = 120 if kind == "delay" else 40
        self.pieces = 3
        for opt in filter(None, opts.split(",")):
            key, eq, value = opt.partition("=")
            if not eq or key not in ("after", "times", "addr", "ms", "pieces"):
                raise ValueError(f"bad option {opt!r} in {spec!r}")
            try:
                setattr(self, key, int(value, 0))
            except ValueError:
                raise ValueError(f"bad number {value!r} in {spec!r}") from None
        if self.after < 0 or self.times < 0 or self.ms < 0 or self.pieces < 1:
            raise ValueError(f"bad value in {spec!r}")
        self.seen = 0

    def matches(self, payload):
        """Counts a matching request; True when this one gets the fault."""
        if self.prim is not None and payload[0] != self.prim:
            return False
        if self.addr is not None:
            if len(payload) < 5 or int.from_bytes(payload[1:5], "little") != self.addr:
                return False
        self.seen += 1
        if self.seen <= self.after:
            return False
        return self.times == 0 or self.seen <= self.after + self.times

    def describe(self):
        return f"{name_of(self.prim) if self.prim is not None else 'ANY'}:{self.kind}"


class Faults:
    """Every fault switch of the chip; the defaults make a chip that behaves."""

    def __init__(self, wrong_ack=0, wrong_chk=0, no_stx=False, stx_stop_after=None, stx_byte=0x02,
                 preloader_ignore_01=0, preloader_ignore_03=0, preloader_bad_chk=False,
                 busy_stuck=0, boot_hangup=False, keep_loader=False, weak_bit=None, mail_faults=()):
        self.wrong_ack = wrong_ack
        self.wrong_chk = wrong_chk
        self.no_stx = no_stx
        self.stx_stop_after = stx_stop_after
        self.stx_byte = stx_byte
        self.preloader_ignore_01 = preloader_ignore_01
        self.preloader_ignore_03 = preloader_ignore_03
        self.preloader_bad_chk = preloader_bad_chk
        self.busy_stuck = busy_stuck
        self.boot_hangup = boot_hangup
        self.keep_loader = keep_loader
        self.weak_bit = weak_bit
        self.mail_faults = [f if isinstance(f, MailFault) else MailFault(f) for f in mail_faults]

    def for_request(self, payload):
        """The faults that hit this request (every matching spec counts it)."""
        return [f for f in self.mail_faults if f.matches(payload)]
