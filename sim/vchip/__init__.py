"""Virtual radio chip: boot ROM, preloader, flash loader and flash memory on a pty.

    python3 -m sim.vchip --type T --freq F [--flash KIND[@BASE][:SIZE] ...]
                         [--com-dir DIR --com N] [--record FILE.jsonl] [--dump-flash FILE]
                         [--dump-info FILE] [--load FILE@ADDR ...] [--id HEX] [--pace]
                         [--no-length-check] [--max-seconds S] [faults]
    python3 -m sim.vchip ... --count N --com-dir DIR --com FIRST [--fault-on COM:NAME[=VALUE] ...]

The first output line is the pty path (flushed). With --com-dir DIR --com N the chip also
makes DIR/COM<N> point at the pty, so `ZP4_COM_DIR=DIR ZP4 /C=N ...` reaches it. The chip
runs until SIGTERM or SIGINT, a hangup fault, SIGUSR1 (drops the line at once, like an
unplug) or --max-seconds S (a bound for scripts; 0, the default, is none), then writes
--dump-flash / --dump-info and exits with status 0. --load FILE@ADDR puts a file's bytes
into memory before the run; --no-length-check accepts code blocks of any length; --id HEX
replaces the identification bytes; --pace and --record are described below. The memory
lives as long as the process: after a reset, power-off or jump the chip goes back to its
boot ROM, so a second ZP4 run (say a verify) sees what the first one programmed. A chip left in its flash loader
(verify run, DO_NOT_RESET_MODE, types 11 to 13) sends no STX any more, like the real one:
start a fresh chip, or preload its memory with --load.

A station (--count N) is N chips from one call, each in its own process on its own pty and
DIR/COM<FIRST+i> link, printing their pty paths in COM order. Record and dump files get
_COM<n> before their extension, and --fault-on COM:NAME[=VALUE] gives one chip a fault of its
own (a fault option below without its dashes, e.g. 5:mail-fault=PROG_FLASH_REQ:hangup,after=3).

What the chip does
------------------
Boot ROM. It runs at the boot rate of --type and --freq (9600, 115200 for type 11, times
1, 2, 2*240/207.36, 120/103.68, 2*260/207.36 for crystal 0..4) and sends STX (0x02) every
30 ms while it waits (at most 8 unread bytes pile up on the line). Every byte, both ways,
crosses intact only while the PC's rate (what the client set on the pty, TCGETS2) is within
3 % of the chip's current rate; otherwise the receiver sees a garbled byte (never the byte
itself). On SOH, length low, length high it answers ACK (0x06), or 0x15 when the length is
not the one the type expects at this crystal (see boot.FIRST_STAGE_LEN; --no-length-check
accepts any), takes the block, answers its XOR check byte and starts the block when the PC
sends ACK. Without that ACK (300 ms) it goes back to sending STX.

Preloader (types 4, 6, 12, 13). It runs at 9600 (type 4), 9600/9600/11111/11111 (type 6 at
crystal 0..3) or the boot rate (types 12, 13). 0x01 -> 0x02; three equal baud codes (5..12
= 9600 .. 1843200; a further 0x01 is answered with 0x02 again) switch it to that rate
times 1, 1, 240/207.36, 120/103.68, 260/207.36 by crystal; at the new rate 0x03 -> 0x04;
then the flash loader's length, high byte first, the block, and its XOR check byte back
(no ACK). The flash loader then runs at that rate. A block of the wrong length (see
boot.SECOND_STAGE_LEN) gets a wrong check byte and the preloader waits for 0x01 again.

Flash loader. Types 5, 9, 11 start it straight from the boot ROM, at 9600 (crystal 1),
11111 (crystals 2, 3) or the boot rate (crystals 0, 4); SET_BAUDRATE_REQ switches it after
its confirmation (crystal 2: rate * 240/207.36). It answers every request of the mail table
with its confirmation; a frame with a bad CRC or length, or one that stalls for 300 ms, is
dropped unanswered and recorded; unknown primitives get no answer.
  READ_MEM8/16/32_REQ, READ_PROG_MEM16_REQ  at most 2048 bytes per request
  WRITE_MEM8/16/32_REQ   stores on the bus (flash command cycles, registers); status 0 when
                         the data length does not match the count
  READ_SW_VERSION_REQ    Version 1, Revision 0, FlashLoaderId = the target type
  WRITE_CONFIG_REQ       kept; PROG_FLASH_REQ and FLASH_ERASE_REQ need the Config of the
                         memory (0 SC14480, 1 parallel flash, 3 QSPI), QSPI also its base as
                         OffsetAddr, parallel flash OffsetAddr + FirstProgWord/SecondProgWord
                         on its unlock words 0x555/0x2AA; otherwise status 0
  PROG_FLASH_REQ         programs (AND) 1..1024 words; RAM is simply written
  CALC_CRC32_REQ         standard CRC-32 of the bytes as they read now
  FLASH_ERASE_REQ        0x10 chip, 0x30 or 0x50 the erase unit holding the address (SST:
                         0x30 its 4 KiB sector, 0x50 its 64 KiB block); any other command,
                         0 included, or RAM or the SC14480 flash: status 0
  SET_BAUDRATE_REQ       see above
  WRITE_BMC_REG_REQ      stores the 16-bit value; 0x0080 to 0xFF5004 is a software reset,
                         clearing bit 0 of 0xFF4812 (it starts as 0x0003) a power-off: the chip
                         confirms and goes back to its boot ROM
  JUMP_TO_ADDR_REQ       confirms and goes back to the boot ROM
  FILL_MEM16_REQ         the count is in BYTES: fills count bytes with the 16-bit value (low
                         byte first); status 0 on flash
  READ_PROPRIETARY_DATA_REQ  answered only when a QSPI flash is present (RequestID 0:
                         MaxFreqSingle 80, MaxFreqQuad 40, Manufacturer, DeviceId, TotalSize,
                         SectorSize); otherwise no answer at all
Identification bytes (READ_MEM8 at 0xFFFBF8.., 0xBFE02800.. for type 11, 0x40103200.. for
types 12, 13) are in chip.ID_BYTES; --id HEX replaces them. Unmapped addresses are a byte
store that reads 0x00 until written.

Memories (--flash, repeatable; the first one is what --dump-flash writes):
"""

from sim.vchip.chip import ACCEPTED_TYPES, MEMORY_HELP, VirtualChip, make_memory  # noqa: E402
from sim.vchip.faults import MAIL_FAULT_HELP, Faults, MailFault  # noqa: E402
from sim.vchip.uart import QueueLink  # noqa: E402

__doc__ += MEMORY_HELP.split("\n", 1)[1] + """

Faults
------
  --wrong-ack K            the first K SOH handshakes get 0x15 instead of ACK
  --wrong-chk K            the first K first-stage blocks get a wrong check byte
  --no-stx                 the boot ROM never sends STX (no other answer changes)
  --stx-stop-after K       the boot ROM stops sending STX after K SOH handshakes
  --stx-byte B             the boot ROM announces itself with B instead of 0x02
  --chatter BAUD           the chip runs its application, not its boot ROM: it logs text
                           lines at BAUD without a pause (each byte its wire time) and never
                           answers, like a target left running on a logging line
  --boot-hangup            the line is dropped once the first-stage block is in (the chip stops)
  --weak-bit ADDR          every READ_MEM8/16/32_REQ covering ADDR gets its byte with bit 0
                           flipped in a well-formed answer (recorded as "weak_bit"); the memory
                           and CALC_CRC32_REQ stay right, as with a marginal read path
  --keep-loader            the flash loader keeps running across runs: a reset, power-off or
                           jump is confirmed, but the chip stays in its loader at its rate
                           (recorded as "loader_kept") instead of booting again
  --preloader-ignore-01 K  the preloader ignores the first K 0x01 bytes (5 or more: ZP4 gives 45)
  --preloader-ignore-03 K  the same for 0x03
  --preloader-bad-chk      the preloader answers the flash loader block with a wrong check byte
  --busy-stuck BITS        SC14480 control register bits that never clear (0x20: ZP4 gives 35)
  --mail-fault SPEC        see below (repeatable; each SPEC counts its own matching requests)
""" + "\n".join("  " + line for line in MAIL_FAULT_HELP.splitlines()) + """

Pacing: --pace makes every transfer take its wire time (10 bits per byte at the chip's
rate): bytes count as received only once they would have crossed the wire, and an answer
reaches the PC only its own wire time after the request was in. Flash operations take no
extra time (the SC14480 busy bits aside). Measured over a pty at 921600 with 2 KiB mails
the chip itself adds about 1 % to the wire time. At low rates a PC that times its waits
from the end of its own write can time out on long mails; pacing is meant for benchmarks.

Record (--record FILE.jsonl): one JSON object per line, each with "event" and "t"
(time.monotonic()). Mails: {"event": "rx"|"tx", "prim", "name", ...decoded fields: addr,
count, status, len, crc32, command, baud, reg, value, config/offset/first/second, data (hex,
up to 64 bytes) or data_len + data_crc32}. Memory: "erase" {kind, how (chip, block, sector,
info), addr, len}, "program" {kind, addr, len, unerased: true when a bit had to go from 0
to 1}, "fill", "flash_ctrl" {value}, "flash_error" {reason, ...}, "write_ignored".
Boot: "boot" (each time the boot ROM starts), "boot_stray" {byte} (anything but SOH the
boot ROM got), "boot_soh" {len, expected, reply}, "boot_image" {len, xor, sent, crc32},
"boot_ack", "preloader_start" {rate}, "pre_stray" {byte}, "pre_sync", "pre_baud"
{code, baud, rate}, "pre_03", "pre_image" {len, expected, xor, sent, crc32},
"loader_start" {rate}, "baud_switch" {baud, rate}, "leave" {how: sw_reset, power_off,
jump}. Line: "garbled" {dir, chip_rate, pc_rate} (once per rate pair), "rx_stray",
"rx_bad_length", "rx_bad_crc", "rx_stalled", "fault", "tx_suppressed", "hangup",
"unknown_request", "bad_request", "start", "stop", "dump".

From Python: `VirtualChip(link, target, freq, memories=..., faults=Faults(...), record=fn,
send_stx=..., check_lengths=..., pace=..., stop=threading.Event()).run()` runs the chip on
any link (uart.QueueLink, or a PtyDevice) until `stop` is set (`chip.hangup.set()` drops
the line instead). A headset's radio module is
`VirtualChip(QueueLink(on_output=..., baud_source=pty.baud), 12, 1, send_stx=False,
check_lengths=False)` in a thread: type 12 at 20.736 MHz boots at 19200, its preloader
runs at 19200 and code 9 switches it to 230400; the headset feeds the PC's raw bytes in
with `link.send(data)`; the module's flash is `chip.models()[0]` (QSPI at 0x60000000;
`memory.QspiFlash(0, size, record, mapped_at=0x60000000)` is one addressed by offset from 0
that still wants OffsetAddr 0x60000000).
"""

__all__ = ["ACCEPTED_TYPES", "Faults", "MailFault", "QueueLink", "VirtualChip", "make_memory"]
