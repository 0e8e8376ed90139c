"""A virtual X display of the demo's own and the operator's hands on it (xdotool, import).

`Display` starts Xvfb on a free display number (Xvfb writes it to a pipe once it is ready) and
ends it by its pid. Every call into xdotool and ImageMagick is bounded by a time-out.
"""

import os
import random
import select
import subprocess
import time

from sim.procs import end_process

TOOL_TIMEOUT_S = 20
CLICK_SETTLE_S = 0.3

# The headset tool's windows, from their forms: a card is 610 x 330 and its pages sit at 5, 53
# inside it. Spots are (x, y) inside the window. English settings place the role button on
# page 0 at 366, 64, 180 x 30.
CARD_W, CARD_H = 610, 330
PAGE = (5, 53)
SPOT_CONFIG_YES = (PAGE[0] + 90 + 50, PAGE[1] + 190 + 20)
SPOT_CONFIG_NO = (PAGE[0] + 400 + 50, PAGE[1] + 190 + 20)
SPOT_DEVICE_PICTURE = (PAGE[0] + 323 + 50, PAGE[1] + 56 + 15)  # page 0, opens the role page
SPOT_ROLE_BUTTON = (PAGE[0] + 366 + 90, PAGE[1] + 64 + 15)
SPOT_ROLE_BUTTON_FILL = (PAGE[0] + 366 + 90, PAGE[1] + 64 + 3)  # above its text
SPOT_TO_MASTER = (PAGE[0] + 121 + 25, PAGE[1] + 80 + 25)
SPOT_RETRY_YES = (PAGE[0] + 90 + 50, PAGE[1] + 190 + 20)  # page 3, the failed upgrade's YES
SPOT_TITLE = (PAGE[0] + 300, 20)  # on a card's title bar, left of the window buttons
SPOT_CARD_CLOSE = (565 + 7, 23 + 7)
SPOT_MAIN_CLOSE = (565 + 7, 25 + 7)
DARK_TITLE = (9, 7, 35)  # the title bar of a page the card may be closed on
MASTER_RED = (202, 11, 11)
SLAVE_BLUE = (11, 114, 202)


# A display of its own on a random number far from the other tests' servers, connected to once
# before it is handed out. The server never resets (-noreset): by default an X server resets when
# its last client leaves, and refuses connections while it does, so a program starting just as a
# look-up by xdotool ended found no display (seen on a busy machine, where the reset takes long).
DISPLAY_NUMBERS = range(100, 10000)
START_TRIES = 5


class Display:
    def __init__(self, width=1280, height=800):
        self.size = (width, height)
        for _ in range(START_TRIES):
            number = random.choice(DISPLAY_NUMBERS)
            if os.path.exists(f"/tmp/.X{number}-lock"):
                continue
            if self._start(number) and self._answers():
                return
            self.close()
        raise RuntimeError("Xvfb did not start")

    def _start(self, number):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", f":{number}", "-displayfd", str(w), "-screen", "0", f"{self.size[0]}x{self.size[1]}x24",
             "-nolisten", "tcp", "-noreset"], pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        ready = self._read_number(r)
        self.name = ":" + ready
        return ready == str(number)

    def _answers(self):
        try:
            res = subprocess.run(["xdotool", "getdisplaygeometry"], env=self.env(), capture_output=True,
                                 timeout=TOOL_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            return False
        return res.returncode == 0

    def _read_number(self, fd, timeout_s=20):
        """The display number Xvfb writes once it is ready, or "" after the time-out."""
        out = b""
        end = time.monotonic() + timeout_s
        with os.fdopen(fd, "rb", buffering=0) as f:
            while not out.endswith(b"\n") and time.monotonic() < end:
                ready, _, _ = select.select([f], [], [], 0.5)
                if ready:
                    chunk = f.read(1)
                    if not chunk:
                        break
                    out += chunk
        return out.decode().strip() if out.endswith(b"\n") else ""

    def env(self, base=None):
        env = dict(os.environ if base is None else base, DISPLAY=self.name)
        env.pop("QT_QPA_PLATFORM", None)
        return env

    def run(self, *args):
        res = subprocess.run(list(args), env=self.env(), capture_output=True, text=True, timeout=TOOL_TIMEOUT_S)
        return res.stdout

    def xdotool(self, *args):
        """xdotool's words of output."""
        return self.run("xdotool", *args).split()

    def windows(self, title):
        """Ids of the visible windows whose title is exactly `title`."""
        return self.run("xdotool", "search", "--onlyvisible", "--name", f"^{title}$").split()

    def position(self, window):
        for line in self.run("xdotool", "getwindowgeometry", window).splitlines():
            if "Position:" in line:
                x, y = line.split()[1].split(",")
                return int(x), int(y)
        raise RuntimeError(f"no geometry for window {window}")

    def move(self, window, x, y):
        self.run("xdotool", "windowmove", "--sync", window, str(x), str(y))

    def click(self, window, spot):
        """Moves the pointer to `spot` (x, y inside the window) and clicks the left button."""
        x, y = self.position(window)
        self.run("xdotool", "mousemove", "--sync", str(x + spot[0]), str(y + spot[1]))
        time.sleep(0.15)
        self.run("xdotool", "click", "1")
        time.sleep(CLICK_SETTLE_S)

    def pixel(self, window, spot):
        """(r, g, b) of the screen at `spot` inside the window."""
        x, y = self.position(window)
        out = self.run("import", "-window", "root", "-crop", f"1x1+{x + spot[0]}+{y + spot[1]}", "-depth", "8",
                       "txt:-")
        # "0,0: (202,11,11)  #CA0B0B  srgb(202,11,11)"
        for line in out.splitlines():
            if line.startswith("0,0:"):
                rgb = line.split("(", 1)[1].split(")", 1)[0].split(",")
                return tuple(int(float(v)) for v in rgb[:3])
        raise RuntimeError(f"no pixel read: {out!r}")

    def screenshot(self, path, window="root"):
        subprocess.run(["import", "-window", window, str(path)], env=self.env(), check=True,
                       timeout=TOOL_TIMEOUT_S, capture_output=True)
        return path

    def crop(self, window, rect):
        """The raw RGB bytes of `rect` (x, y, width, height inside the window) on the screen."""
        x, y = self.position(window)
        res = subprocess.run(["import", "-window", "root", "-crop", f"{rect[2]}x{rect[3]}+{x + rect[0]}+{y + rect[1]}",
                              "-depth", "8", "rgb:-"], env=self.env(), capture_output=True, timeout=TOOL_TIMEOUT_S,
                             check=True)
        return res.stdout

    def _x(self):
        from Xlib import display as xdisplay  # python3-xlib: the window manager's requests
        return xdisplay.Display(self.name)

    def request_close(self, window):
        """Asks the window to close as a window manager does for its close button or Alt+F4
        (WM_DELETE_WINDOW); the program may refuse. The round trip before the connection
        closes makes the server take the request: on a loaded machine a request only flushed
        now and then never reached the program."""
        from Xlib import X, protocol
        d = self._x()
        try:
            w = d.create_resource_object("window", int(window))
            protocols, delete = d.intern_atom("WM_PROTOCOLS"), d.intern_atom("WM_DELETE_WINDOW")
            event = protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            w.send_event(event, event_mask=X.NoEventMask)
            d.sync()
        finally:
            d.close()
        time.sleep(CLICK_SETTLE_S)

    def icon_size(self, window):
        """(width, height) of the first icon in the window's _NET_WM_ICON, or None."""
        d = self._x()
        try:
            w = d.create_resource_object("window", int(window))
            prop = w.get_full_property(d.intern_atom("_NET_WM_ICON"), 0)
            return (prop.value[0], prop.value[1]) if prop is not None and len(prop.value) > 2 else None
        finally:
            d.close()

    def close(self):
        end_process(self.proc)
