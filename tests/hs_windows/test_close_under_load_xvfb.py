"""Window-manager close requests to the real T3947_Headset_Config on a loaded machine.

Twenty times: the tool starts beside 2 x nproc busy loops, finds a virtual headset, and its card
gets a close request (WM_DELETE_WINDOW) the moment it appears, while the main window stops the
probe; then the main window, back, gets one. Every request must be answered: the card closes,
the tool ends with 0.
"""

import os
import shutil
import subprocess
import sys

import pytest

from sim.procs import end_process
from test_bench_xvfb import Bench, artefacts  # noqa: F401 (a fixture)
from test_two_headsets_xvfb import BIN, TOOLS, wait_for

TRIES = 20
ANSWER_S = 10  # a generous bound for an answer on a loaded machine
# The tool's start and the probe's first pass, at a quarter of a core or less when the machine
# around the test is as busy as its own loops make it: not what the test measures.
CARD_S = 60

pytestmark = pytest.mark.skipif(
    not BIN or any(shutil.which(t) is None for t in TOOLS), reason="needs the tool, Xvfb, xdotool and import"
)


@pytest.fixture
def busy_loops():
    """2 x nproc processes that spin (the processors this test may run on), ended by their pids."""
    loops = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
             for _ in range(2 * len(os.sched_getaffinity(0)))]
    yield loops
    for p in loops:
        end_process(p, 5)


def test_close_requests_are_answered_under_load(tmp_path, artefacts, busy_loops):
    unanswered = []
    for i in range(TRIES):
        bench = Bench(tmp_path / f"try{i}", artefacts, name=f"close_under_load_{i}")
        try:
            h = bench.headset("pu", "--device-type", "t3947-PU", "--mcu-ver", "PU_V1.0.0.0", "--hw-ver", "HW1.0")
            bench.start([h.path])
            card = wait_for(lambda: bench.display.windows("Dialog"), CARD_S)
            assert card, f"try {i}: no card opened:\n{bench.log()[-2000:]}"
            bench.display.request_close(card[0])
            if not wait_for(lambda: not bench.display.windows("Dialog"), ANSWER_S):
                unanswered.append(f"try {i}: card")
                continue
            main = wait_for(lambda: bench.display.windows("MainWindow"), ANSWER_S)
            assert main, f"try {i}: the main window did not come back"
            bench.display.request_close(main[0])
            try:
                rc = bench.tool.wait(ANSWER_S)
            except subprocess.TimeoutExpired:
                unanswered.append(f"try {i}: main window")
                continue
            assert rc == 0, f"try {i}: the tool ended with {rc}"
        finally:
            bench.close()
    assert not unanswered, f"{len(unanswered)} of {2 * TRIES} close requests unanswered: {unanswered}"
