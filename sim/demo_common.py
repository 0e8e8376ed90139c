"""What the demo's parts share: their failure, their output line and bounded waiting."""

import signal
import time


class DemoFailed(Exception):
    """A check of the demo failed; the text says which."""


def say(text):
    print("demo: " + text, flush=True)


def wait_for(what, pred, timeout):
    """The first true value of pred(), polled every 0.1 s; DemoFailed after `timeout` seconds."""
    end = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() >= end:
            raise DemoFailed(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(0.1)


def stop_on_sigterm():
    """SIGTERM ends a demo part like a failure, so that it ends its own processes on the way out."""
    def handler(signum, frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, handler)
