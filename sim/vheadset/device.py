"""The virtual headset's main loop: reads the pty, cuts frames, runs handlers, injects faults."""

import heapq
import itertools
import threading
import time

from sim.ptydev import PtyDevice, Recorder
from sim.vchip.uart import garble, rates_match
from sim.vheadset import mxp
from sim.vheadset.registry import HANDLERS

POLL_S = 0.02
SPLIT_GAP_S = 0.03  # long enough for the pieces to reach the client as separate reads
BITS_PER_BYTE = 10  # 8N1
MCU_BAUD = 115200  # the MCU's UART runs at this rate only; a PC more than 3 % off gets garbage


class Faults:
    """What the headset does wrong, from --fault options."""

    def __init__(self, specs):
        self.corrupt = 0  # answers whose check byte is still to be corrupted
        self.split = 1  # pieces per answer
        self.silent = False
        self.hangup_after = None  # received frames before the line is dropped
        self.delay_s = 0.0
        for spec in specs:
            name, _, value = spec.partition("=")
            if name == "corrupt-check":
                self.corrupt = int(value) if value else 1
            elif name == "split":
                self.split = int(value) if value else 2
            elif name == "silent":
                self.silent = True
            elif name == "hangup-after":
                self.hangup_after = int(value)
            elif name == "delay":
                self.delay_s = int(value) / 1000.0
            else:
                raise ValueError(f"unknown fault {spec!r}")
            if self.split < 1 or (self.hangup_after is not None and self.hangup_after < 0):
                raise ValueError(f"bad fault value {spec!r}")


class VirtualHeadset:
    """`power_off`: what the command modules forget when the headset loses its power (each
    called with the headset), for an unplug that leaves the line open (--unplug deaf)."""

    def __init__(self, options, link=None, power_off=()):
        self.options = options
        self.unplug_mode = getattr(options, "unplug", "hangup")
        self.power_off_hooks = list(power_off)
        self.faults = Faults(options.fault or [])
        self.pty = PtyDevice(link)
        self.recorder = Recorder(options.record)
        self.parser = mxp.Parser()
        self.state = {}
        self.raw_consumer = None
        self.frames_received = 0
        self.running = True
        self.deaf = False
        self._hangup_requested = False
        self._plug_in_requested = False
        self._timers = []
        self._seq = itertools.count()
        self._garble_noted = None

    # --- for handlers -------------------------------------------------------------------
    def record(self, **fields):
        self.recorder.record(**fields)

    def call_later(self, seconds, fn):
        heapq.heappush(self._timers, (time.monotonic() + seconds, next(self._seq), fn))

    def answer(self, cmd, payload=b"", any_rate=False):
        """Sends one MXP answer, with the faults that apply. `any_rate`: at whatever rate the
        line runs, as the MCU answers the 0xA4 that ends its bridge to the radio module."""
        if self.faults.silent:
            self.record(event="tx_suppressed", cmd=cmd, len=len(payload))
            return
        frame = bytearray(mxp.pack(cmd, payload))
        corrupted = self.faults.corrupt > 0
        if corrupted:
            self.faults.corrupt -= 1
            frame[-1] ^= 0xFF
        self.record(event="tx", cmd=cmd, len=len(payload), payload=bytes(payload).hex(), corrupted=corrupted)
        if self.faults.delay_s:
            self.call_later(self.faults.delay_s, lambda: self._send(bytes(frame), any_rate))
        else:
            self._send(bytes(frame), any_rate)

    def write_raw(self, data):
        self.record(event="raw_tx", data=bytes(data).hex())
        self.pty.write(data)

    def hang_up(self):
        """An unplug. With --unplug hangup the line drops like an unplugged adapter and the
        client's port fails; with --unplug deaf the pty stays open and the headset, without
        power, hears and answers nothing until it is plugged in again."""
        if not self.running or self.deaf:
            return
        if self.unplug_mode == "deaf":
            self.record(event="unplug", mode="deaf")
            self.deaf = True
            self._timers.clear()
            for forget in self.power_off_hooks:
                forget(self)
            self.raw_consumer = None
            self.parser = mxp.Parser()
            return
        self.record(event="hangup")
        self.pty.hang_up()
        self.running = False

    def request_hang_up(self):
        """Safe from a signal handler: the loop drops the line on its next pass."""
        self._hangup_requested = True

    def power_on(self):
        """Safe from a signal handler: a silent headset starts answering, a deaf one (unplugged
        with --unplug deaf) is plugged in again and starts afresh on the loop's next pass."""
        self.faults.silent = False
        self._plug_in_requested = True

    def stop(self):
        """Safe from a signal handler or a timer: a write waiting for the client gives up too."""
        self.running = False
        self.pty.halt.set()

    # --- loop ---------------------------------------------------------------------------
    def _pace(self, count):
        """With --pace: waits as long as `count` bytes take on the wire at the client's rate."""
        rate = self.pty.baud()
        if getattr(self.options, "pace", False) and rate:
            time.sleep(count * BITS_PER_BYTE / rate)

    def _mcu_hears(self, direction):
        """True while the PC's rate is within 3 % of the MCU's; a mismatch is recorded once."""
        pc = self.pty.baud()
        if rates_match(MCU_BAUD, pc):
            self._garble_noted = None
            return True
        if self._garble_noted != (direction, pc):
            self._garble_noted = (direction, pc)
            self.record(event="garbled", dir=direction, mcu_rate=MCU_BAUD, pc_rate=pc)
        return False

    def _send(self, frame, any_rate=False):
        if not any_rate and not self._mcu_hears("tx"):
            frame = bytes(garble(b) for b in frame)
        pieces = self.faults.split
        step = max(1, -(-len(frame) // pieces))
        for i in range(0, len(frame), step):
            if i:
                time.sleep(SPLIT_GAP_S)
            self._pace(len(frame[i : i + step]))
            self.pty.write(frame[i : i + step])

    def _on_block(self, data):
        if self.raw_consumer is not None:
            self.record(event="raw_rx", data=data.hex(), baud=self.pty.baud())
            self.raw_consumer(self, data)
            return
        self._pace(len(data))  # the block is complete only once its last byte crossed the wire
        if not self._mcu_hears("rx"):
            self.parser = mxp.Parser()  # what it heard so far is no frame either
            return
        for frame in self.parser.feed(data):
            self.frames_received += 1
            self.record(
                event="rx", cmd=frame.cmd, len=len(frame.payload), payload=frame.payload.hex(),
                ok=frame.ok, baud=self.pty.baud(),
            )
            if self.faults.hangup_after is not None and self.frames_received == self.faults.hangup_after:
                self.hang_up()
                return
            handler = HANDLERS.get(frame.cmd)
            if frame.ok and handler is not None:
                handler(self, frame)

    def _run_timers(self):
        now = time.monotonic()
        while self._timers and self._timers[0][0] <= now:
            _, _, fn = heapq.heappop(self._timers)
            fn()

    def run(self, max_seconds=0.0):
        self.record(event="start", path=self.pty.path)
        if self.faults.hangup_after == 0:
            self.hang_up()
        end = time.monotonic() + max_seconds if max_seconds > 0 else None
        if end is not None:
            # The bound holds also while an answer waits for a client that does not read.
            bound = threading.Timer(max_seconds, self.stop)
            bound.daemon = True
            bound.start()
        while self.running and (end is None or time.monotonic() < end):
            if self._hangup_requested:
                self._hangup_requested = False
                self.hang_up()
                if not self.running:
                    break
            if self._plug_in_requested:
                self._plug_in_requested = False
                if self.deaf:
                    self.deaf = False
                    self.record(event="plug_in")
            data = self.pty.read(POLL_S)
            if data and self.deaf:
                # Without power the headset takes the client's bytes off the line and drops them.
                self.record(event="deaf_rx", size=len(data))
            elif data:
                self._on_block(data)
            self._run_timers()
        self.record(event="stop")

    def close(self):
        self.pty.close()
        self.recorder.close()
