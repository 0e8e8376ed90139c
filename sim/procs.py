"""Bounded waiting and ending a started process, shared by the demo, the tests and the benches."""

import subprocess
import time


def poll(pred, timeout, interval=0.1):
    """The first true value of pred(), asked every `interval` seconds for `timeout` seconds;
    after that the value of one last call."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(interval)
    return pred()


def end_process(proc, grace=5):
    """Ends a process we started, by its Popen object: SIGTERM, `grace` seconds to go, then
    SIGKILL. A process that already ended is only reaped."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(5)


def end_process_output(proc, grace=10):
    """Ends a process we started whose stdout is a pipe, like end_process, and returns all it
    printed (decoded as UTF-8, bad bytes replaced)."""
    proc.terminate()
    try:
        out = proc.communicate(timeout=grace)[0]
    except subprocess.TimeoutExpired:
        proc.kill()
        out = proc.communicate()[0]
    return out.decode("utf-8", "replace")
