"""Headset configuration commands.

0xE2 carries the radio defaults flag (byte 0) and the country code (byte 1) in a 14-byte
payload; the headset answers 0xE2 with a status byte first (0: taken). 0xF1 ends the
configuration and is not answered. Both are recorded with their payload.

Faults: --e2-silent never answers 0xE2, --e2-status sets the status byte, --e2-answer-len
the answer's payload length (0: an answer without status byte), --e2-other-first sends an
unrelated packet before the answer.
"""

from sim.vheadset import command

SET_COUNTRY_CODE = 0xE2
CONFIG_END = 0xF1
OTHER_CMD = 0xB1


def add_arguments(parser):
    parser.add_argument("--e2-status", type=lambda s: int(s, 0), default=0,
                        help="first byte of the 0xE2 answer (0: configuration taken)")
    parser.add_argument("--e2-answer-len", type=int, default=12,
                        help="payload bytes of the 0xE2 answer (status byte first, then zeros)")
    parser.add_argument("--e2-silent", action="store_true", help="never answer 0xE2")
    parser.add_argument("--e2-other-first", action="store_true",
                        help="send an unrelated packet before the 0xE2 answer")


@command(SET_COUNTRY_CODE)
def on_set_country_code(dev, frame):
    p = frame.payload
    dev.record(event="config_e2", payload=p.hex(), flag=p[0] if p else None,
               country=p[1] if len(p) > 1 else None)
    if dev.options.e2_silent:
        return
    if dev.options.e2_other_first:
        dev.answer(OTHER_CMD, b"\0" * 4)
    n = dev.options.e2_answer_len
    answer = (bytes([dev.options.e2_status & 0xFF]) + bytes(max(n - 1, 0)))[:n]
    dev.answer(SET_COUNTRY_CODE, answer)


@command(CONFIG_END)
def on_config_end(dev, frame):
    dev.record(event="config_f1", payload=frame.payload.hex())
