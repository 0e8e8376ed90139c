"""The real T3947_Headset_Config under a virtual X display with two virtual headsets.

Both cards open and the main window hides; a configuration on one card reaches its headset
with the country code of the settings file; a change of role burns the master image; closing
both cards brings the main window back. Screenshots of the main window and of a card on pages
8, 0, 5 and 2 are left in $BUILD_DIR/hs_windows_artefacts for a person to look at.
"""

import base64
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from sim.demo_headsets import found_ports, near
from sim.demo_x11 import (MASTER_RED, PAGE, SLAVE_BLUE, SPOT_CARD_CLOSE, SPOT_CONFIG_YES, SPOT_DEVICE_PICTURE,
                          SPOT_MAIN_CLOSE, SPOT_TO_MASTER, Display)
from sim.procs import end_process, poll
from sim.vheadset import recorded_events

BIN = os.environ.get("T3947_BIN")
TOOLS = ("Xvfb", "xdotool", "import")
SCREEN = (1280, 800)
WAIT_S = 20
# Only read by a build with the address sanitizer: leaks inside Qt's own libraries are not ours.
LSAN_OPTIONS = "fast_unwind_on_malloc=0:suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan_qt_xcb.supp")

SETTINGS_INI = """[Config]
Language=0
Logo=0
MS_Func=1
UpgPath=pkg
CountryCodeChose=JP
ZEKNvsDefaultFlag=1
[CountryCode]
EU=11
JP=3C
[Version]
V=T3947 Headset Config V1.0.0
"""

# The radio version offered is the placeholder itself, so a change of role burns the MCU only.
PACKAGE_INI = """[upgrade]
list=HW1.0
[HW1.0]
PU_MCU_APP=PU_V2.0.0.0
PU_ZEK_APP=V0.0.0.0
BS_MCU_APP=BS_V3.0.0.0
BS_ZEK_APP=V0.0.0.0
"""

pytestmark = pytest.mark.skipif(
    not BIN or any(shutil.which(t) is None for t in TOOLS), reason="needs the tool, Xvfb, xdotool and import"
)


# Page 0's role button in this layout (Chinese texts): its fill left of the text, red for a
# master headset, blue for a slave one.
SPOT_ROLE_FILL = (PAGE[0] + 323 + 10, PAGE[1] + 56 + 15)


def wait_for(pred, timeout=WAIT_S):
    return poll(pred, timeout)


class Headset:
    def __init__(self, tmp, name, args):
        self.record = tmp / f"{name}.jsonl"
        self.image = tmp / f"{name}_image.bin"
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "sim.vheadset", "--record", str(self.record), "--upg-image-out", str(self.image),
             "--upg-restart", "0.3", "--max-seconds", "300"] + args,
            cwd=os.environ["REPO_ROOT"], stdout=subprocess.PIPE, text=True,
        )
        self.path = self.proc.stdout.readline().strip()

    def frames(self, cmd):
        return recorded_events(self.record, "rx", cmd)

    def close(self):
        end_process(self.proc)


def make_workdir(tmp):
    work = tmp / "work"
    (work / "settings").mkdir(parents=True)
    name = base64.b64encode(b"t3946.ini").decode()
    (work / "settings" / name).write_bytes(base64.b64encode(SETTINGS_INI.encode()))
    pkg = work / "internal_upg" / "pkg"
    pkg.mkdir(parents=True)
    (pkg / "T3946_upg.ini").write_text(PACKAGE_INI)
    for role in ("MASTER_HEADSET", "SLAVE_HEADSET"):
        mcu = pkg / role / "HW1.0" / "MCU"
        mcu.mkdir(parents=True)
        (mcu / "app.bin").write_bytes(bytes((i * 13 + len(role)) & 0xFF for i in range(3000)))
    return work


@pytest.fixture
def artefacts():
    out = Path(os.environ.get("BUILD_DIR", ".")) / "hs_windows_artefacts"
    out.mkdir(parents=True, exist_ok=True)
    return out


def test_two_cards_configure_change_role_and_back(tmp_path, artefacts):
    display = Display(*SCREEN)
    bs = Headset(tmp_path, "bs", ["--device-type", "t3947-BS", "--mcu-ver", "BS_V1.0.0.0", "--hw-ver", "HW1.0"])
    pu = Headset(tmp_path, "pu", ["--device-type", "t3947-PU", "--mcu-ver", "PU_V1.0.0.0", "--hw-ver", "HW1.0"])
    work = make_workdir(tmp_path)
    env = dict(display.env(), T3947_EXTRA_PORTS=f"{pu.path}:{bs.path}", LSAN_OPTIONS=LSAN_OPTIONS)
    out = open(work / "stdout.txt", "wb")
    tool = subprocess.Popen([BIN], cwd=work, env=env, stdout=out, stderr=subprocess.STDOUT)
    try:
        assert bs.path and pu.path
        cards = wait_for(lambda: len(display.windows("Dialog")) == 2 and display.windows("Dialog"))
        assert cards, "two cards did not open"
        assert wait_for(lambda: not display.windows("MainWindow")), "the main window stayed up"
        # the cards in the order the probe found the headsets, the second 20 pixels right of the first
        cards.sort(key=lambda w: display.position(w)[0])
        (x0, y0), (x1, y1) = (display.position(w) for w in cards)
        assert (x1 - x0, y1 - y0) == (20, 0)
        # the answers may come in either order: on a busy machine the second port's may be first
        order = found_ports((work / "debuglog.txt").read_text("utf-8", "replace"))
        pu_card, bs_card = (cards[order.index(h.path)] for h in (pu, bs))
        time.sleep(0.5)
        display.screenshot(artefacts / "card_page8_both.png")
        # one card above the other, apart, so that each can be clicked
        display.xdotool("windowmove", bs_card, str(x0), "0")
        display.xdotool("windowmove", pu_card, str(x0), str(SCREEN[1] - 360))
        time.sleep(0.5)
        display.screenshot(artefacts / "card_page8.png", pu_card)

        # configure the slave headset: 0xE2 carries the flag and the chosen country code
        display.click(pu_card, SPOT_CONFIG_YES)
        assert wait_for(lambda: pu.frames(0xF1)), "configuration did not reach the headset"
        e2 = pu.frames(0xE2)
        assert len(e2) == 1 and e2[0]["payload"].startswith("013c"), e2
        assert not bs.frames(0xE2), "the other headset was configured too"
        # 0xF1's answer, the success page, then page 0: waited for, a busy machine takes longer
        assert wait_for(lambda: near(display.pixel(pu_card, SPOT_ROLE_FILL), SLAVE_BLUE)), \
            "the card did not come back to its main page"
        display.screenshot(artefacts / "card_page0.png", pu_card)

        # the device picture opens the role page; the master side starts the change of role
        display.click(pu_card, SPOT_DEVICE_PICTURE)
        time.sleep(0.3)
        display.screenshot(artefacts / "card_page5.png", pu_card)
        display.click(pu_card, SPOT_TO_MASTER)
        assert wait_for(lambda: pu.frames(0xA1), 10), "the upgrade did not start"
        time.sleep(0.5)
        display.screenshot(artefacts / "card_page2.png", pu_card)
        assert wait_for(lambda: pu.image.exists(), 30), "the master image did not arrive"
        master = work / "internal_upg" / "pkg" / "MASTER_HEADSET" / "HW1.0" / "MCU" / "app.bin"
        assert pu.image.read_bytes() == master.read_bytes()
        # the radio part, the success page, then page 0 with the new role
        assert wait_for(lambda: near(display.pixel(pu_card, SPOT_ROLE_FILL), MASTER_RED), 60), \
            "the card did not come back to its main page as a master headset"
        display.screenshot(artefacts / "card_page0_after_role_change.png", pu_card)

        # closing both cards brings the main window back
        for card in (pu_card, bs_card):
            display.click(card, SPOT_CARD_CLOSE)
        assert wait_for(lambda: not display.windows("Dialog")), "cards stayed open"
        main = wait_for(lambda: display.windows("MainWindow"))
        assert main, "the main window did not come back"
        time.sleep(1.2)
        display.screenshot(artefacts / "main_window.png", main[0])
        display.screenshot(artefacts / "main_window_screen.png")

        display.click(main[0], SPOT_MAIN_CLOSE)
        assert tool.wait(15) == 0
    finally:
        end_process(tool, 10)
        out.close()
        for h in (bs, pu):
            h.close()
        display.close()
        shutil.copy(work / "debuglog.txt", artefacts / "debuglog.txt")


def test_stop_request_with_the_settings_editor_open(tmp_path):
    # The editor is open (typed code and Enter) when the program is told to stop: it is
    # closed like its cancel button, so the stored file keeps its text and the plain ini
    # in settings/tmp is gone.
    display = Display(*SCREEN)
    work = make_workdir(tmp_path)
    stored = work / "settings" / base64.b64encode(b"t3946.ini").decode()
    before = stored.read_bytes()
    env = dict(display.env(), T3947_EXTRA_PORTS="", LSAN_OPTIONS=LSAN_OPTIONS)
    out = open(work / "stdout.txt", "wb")
    tool = subprocess.Popen([BIN], cwd=work, env=env, stdout=out, stderr=subprocess.STDOUT)
    try:
        main = wait_for(lambda: display.windows("MainWindow"))
        assert main, "the main window did not show"
        display.xdotool("windowactivate", "--sync", main[0])
        display.xdotool("type", "--window", main[0], "QW864")
        display.xdotool("key", "--window", main[0], "Return")
        assert wait_for(lambda: display.windows("ini文件编辑")), "the editor did not open"
        assert (work / "settings" / "tmp").exists()
        tool.send_signal(signal.SIGTERM)
        assert tool.wait(15) == 0
        assert not (work / "settings" / "tmp").exists()
        assert stored.read_bytes() == before
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.wait(5)
        out.close()
        display.close()
