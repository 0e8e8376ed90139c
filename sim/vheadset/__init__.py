"""Virtual headset: the device side of MXP behind a pty, for tests and demos.

Run it as ``python3 -m sim.vheadset [options]`` from the repository root; it prints the pty
slave path on its first line (``--help`` lists the options and faults).

Recording
---------
``--record FILE`` appends one JSON object per line, each with a monotonic time ``t`` and an
``event``: ``start`` (``path``), ``rx`` for every received frame (``cmd``, ``len``,
``payload`` in hex, ``ok`` false when its check byte was wrong, ``baud`` the rate the client
set on its side), ``tx`` for every answer (``cmd``, ``len``, ``payload``, ``corrupted``),
``tx_suppressed`` when silent, ``raw_rx``/``raw_tx`` (``data`` in hex) while a raw consumer
holds the line, ``garbled`` (``dir``, ``mcu_rate``, ``pc_rate``) once per mismatch, ``hangup``
and ``stop``; with ``--unplug deaf`` ``unplug`` (``mode``), ``deaf_rx`` (``size``) for every
block dropped while deaf, and ``plug_in``. Command modules add events of their own.

Like a real MCU, the headset hears and answers MXP only while the client's rate is within
3 % of 115200 baud; bytes at another rate are dropped, answers sent then arrive garbled.
While the radio module holds the line, its own rates rule instead (see cmd_zek).

Adding commands
---------------
Every module of this package whose name starts with ``cmd_`` is imported at start-up. Such a
module registers one handler per MXP command byte with the ``command`` decorator::

    from sim.vheadset import command

    @command(0xA1)
    def on_a1(dev, frame):
        dev.answer(0xA1, b"\\x00")

A handler gets the running ``VirtualHeadset`` and the received ``Frame`` (``cmd``,
``payload``). It answers with ``dev.answer(cmd, payload)`` (any number of times, or not at
all), may keep its own state in ``dev.state`` (a dict), read the command line through
``dev.options``, record extra JSON lines with ``dev.record(event=..., ...)``, schedule work
with ``dev.call_later(seconds, fn)``, and take over the line for a foreign protocol with
``dev.raw_consumer = fn`` (``fn(dev, data)`` then gets every received block unparsed until
it is set back to ``None``; ``dev.write_raw(data)`` sends bytes unframed). A module may also
define ``add_arguments(parser)`` to add its own command-line options, and ``power_off(dev)`` to
forget what a headset without power forgets (an unplug with ``--unplug deaf``; what it keeps
in ``dev.state`` otherwise survives, as flash does). A command without a handler is recorded
and never answered.
"""

import json

from sim.vheadset.registry import HANDLERS, command

__all__ = ["HANDLERS", "command", "recorded_events"]


def recorded_events(path, event=None, cmd=None):
    """The objects of a ``--record`` file so far, those with the given ``event`` and ``cmd``
    where given. A missing file has none; a line still being written is skipped."""
    try:
        lines = path.read_text().splitlines()
    except FileNotFoundError:
        return []
    out = []
    for line in lines:
        try:
            e = json.loads(line)
        except ValueError:
            continue
        if (event is None or e.get("event") == event) and (cmd is None or e.get("cmd") == cmd):
            out.append(e)
    return out
