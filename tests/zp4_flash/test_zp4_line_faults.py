"""A line that fails under the real ZP4 binary: a chip that hangs up (its pty is gone, as an
unplugged adapter) ends the run at once with the port's fault, while a chip that only stays
silent keeps its documented waits."""

import concurrent.futures
import random
import re
import time

import pytest

from zp4chip import ZP4, make_hex, run_zp4

pytestmark = pytest.mark.skipif(not ZP4, reason="ZP4_BIN not set")

QSPI = 0x60000000
WRITE_PORT = "0004  Writing data to serial port failed"

# Per row: what happens, the ZP4 options, the chip's fault, the code, the longest the run may
# take (seconds), the sends of the request the fault hits.
ROWS = [
    # The chip erase waits 205 s for its confirmation, three times over: a dead line must not.
    ("hang-up during the chip erase", ["/US=0"], "FLASH_ERASE_REQ:hangup", 4, 10, 1),
    ("hang-up mid-programming", ["/US=1"], "PROG_FLASH_REQ:hangup,after=3", 4, 10, 1),
    ("hang-up on the CRC request", ["/US=1"], "CALC_CRC32_REQ:hangup", 4, 10, 1),
    # A chip that is there but does not answer gets its three sends of 700 ms, as documented.
    ("a silent chip", ["/US=1"], "PROG_FLASH_REQ:silent,after=3,times=3", 1, 30, 3),
]


@pytest.mark.parametrize("what, options, fault, code, bound, sends", ROWS, ids=[r[0] for r in ROWS])
def test_a_dead_line_ends_the_run_at_once(tmp_path, what, options, fault, code, bound, sends):
    make_hex(tmp_path / "prog.hex", {QSPI: random.Random(what).randbytes(0x3000)})
    started = time.monotonic()
    run = run_zp4(tmp_path, 12, ["/I=prog.hex", *options], chip_args=["--mail-fault", fault], timeout=60)
    elapsed = time.monotonic() - started
    assert run.rc == code, run
    assert elapsed < bound, (elapsed, run)
    request = fault.split(":")[0]
    assert run.log.count(f"] {request} ") - (3 if request == "PROG_FLASH_REQ" else 0) == sends, run
    if code == 4:
        assert "\nERROR CODE : " + WRITE_PORT in run.out, run
        # The line after the code names the port, its device and the system's reason.
        assert re.search(r"\nPort COM7 \(/dev/pts/\d+\) failed: (Input/output error|the device hung up "
                         r"\(POLLHUP\))\n", run.out), run
        assert "Retransmit Request" not in run.log, run
    else:
        assert run.log.count("## Retransmit Request ##") == 2, run
