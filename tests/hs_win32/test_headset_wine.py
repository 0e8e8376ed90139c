"""T3947_Headset_Config.exe, the Windows build, under wine on a virtual X display.

Each virtual headset's pty is a wine COM port (the prefix's dosdevices/com<n> link) and
T3947_EXTRA_PORTS names the COM ports, as an operator's would on Windows. The probe opens a
card per headset; a configuration reaches its headset with the country code of a settings
file written as the Linux build writes it; a change of role to master burns the master MCU
image and the master radio image; settings/tmp holds CR LF line ends while the tool runs;
the settings the Linux build's editor writes are read by the .exe and those its editor writes
by the Linux build; the tool exits 0 on its close button. A headset unplugged in the middle of a change of role ends on the card's failure
page with its cause, and the retry with the headset plugged in again succeeds: wine cannot take
a pty that hangs up under a wine process, so this headset goes deaf instead (its pty stays open,
it hears and answers nothing), as a headset whose cable is pulled behind its adapter does.
Screenshots are left in $BUILD_DIR/hs_win32_artefacts.
"""

import base64
import csv
import os
import signal
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from sim import demo_package
from sim.demo_headsets import RADIO_FLASH_BYTES, Headset, found_ports, near
from sim.demo_x11 import (DARK_TITLE, MASTER_RED, SLAVE_BLUE, SPOT_CARD_CLOSE, SPOT_CONFIG_NO, SPOT_CONFIG_YES,
                          SPOT_MAIN_CLOSE, SPOT_RETRY_YES, SPOT_ROLE_BUTTON, SPOT_ROLE_BUTTON_FILL, SPOT_TITLE,
                          SPOT_TO_MASTER, Display)
from sim.procs import end_process, poll

EXE = os.environ.get("HEADSET_EXE")
LINUX_BIN = os.environ.get("T3947_BIN")
# A build with the address sanitizer: Qt's xcb plugin keeps what it allocates.
LSAN_OPTIONS = "fast_unwind_on_malloc=0:suppressions=" + str(
    Path(__file__).resolve().parents[1] / "hs_windows" / "lsan_qt_xcb.supp")
WINE = os.environ.get("WINE64", "/usr/lib/wine/wine64")
WINESERVER = os.path.join(os.path.dirname(WINE), "wineserver")
PREFIX = Path(os.environ.get("HS_WINEPREFIX", "wineprefix"))
TOOLS = ("Xvfb", "xdotool", "import")
SCREEN = (1280, 800)
# A spot of the start window's picture that no control covers.
SPOT_MAIN_BLANK = (80, 150)
# The editor's save button (the editor is 818 x 722, its buttons sit below the text), under
# wine and in the Linux build, whose window has no frame (the display has no window manager)
# and whose buttons take the machine's font.
SPOT_EDITOR_SAVE = (261, 683)
SPOT_EDITOR_SAVE_LINUX = (261, 698)
# Wine starts slowly, above all the first time in a prefix.
WAIT_S = 60

pytestmark = pytest.mark.skipif(
    not EXE or not os.path.exists(WINE) or any(shutil.which(t) is None for t in TOOLS),
    reason="needs T3947_Headset_Config.exe, wine64, Xvfb, xdotool and import")


@pytest.fixture(scope="module")
def prefix():
    """The wine prefix of this test area, made once (wineboot takes some seconds)."""
    PREFIX.parent.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, WINEPREFIX=str(PREFIX), WINEDEBUG="-all")
    if not (PREFIX / "system.reg").exists():
        subprocess.run([WINE, "wineboot", "-i"], env=env, check=True, timeout=300, capture_output=True)
    return PREFIX


@pytest.fixture
def artefacts():
    out = Path(os.environ.get("BUILD_DIR", ".")) / "hs_win32_artefacts"
    out.mkdir(parents=True, exist_ok=True)
    return out


class Tool:
    """The .exe under wine in `work`, with the COM ports it may probe; with `prefix_dir` None
    the Linux build in `work`, with the device paths it may probe.

    Wine runs the .exe from cmd, so that the exit status is the tool's exit code as a Windows
    parent sees it. The status of the .exe's own process is not: the wine server kills a
    process with SIGKILL when its Unix side has not gone a second after its Windows side
    ended, and on a busy machine wine's end of an X program (its X connection broken, as with
    any program, notepad too) took longer. `close` ends cmd; the .exe ends with its display."""

    def __init__(self, display, prefix_dir, work, ports):
        self.log = open(work / "stdout.txt", "ab")
        if prefix_dir is None:
            command = [LINUX_BIN]
            env = dict(display.env(), T3947_EXTRA_PORTS=":".join(ports), LSAN_OPTIONS=LSAN_OPTIONS)
        else:
            command = [WINE, "cmd", "/c", "Z:" + os.path.abspath(EXE).replace("/", "\\")]
            env = dict(display.env(), WINEPREFIX=str(prefix_dir), WINEDEBUG="-all", T3947_EXTRA_PORTS=";".join(ports))
        self.proc = subprocess.Popen(command, cwd=work, env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def close(self):
        end_process(self.proc, 10)
        self.log.close()


def map_com_ports(prefix_dir, ports):
    """Makes wine's COM ports exactly `ports` ({n: device}). Wine's device manager makes the
    prefix's dosdevices/com<n> links from its Ports key when the wine server starts (a link
    made by hand is dropped then), so the server is let end first. A mapping left behind
    would point at a pty number that another program's pty takes next."""
    env = dict(os.environ, WINEPREFIX=str(prefix_dir), WINEDEBUG="-all")
    key = r"HKLM\Software\Wine\Ports"
    subprocess.run([WINE, "reg", "delete", key, "/va", "/f"], env=env, timeout=60, capture_output=True)
    for n, device in ports.items():
        subprocess.run([WINE, "reg", "add", key, "/v", f"COM{n}", "/d", device, "/f"], env=env, check=True,
                       timeout=60, capture_output=True)
    subprocess.run([WINESERVER, "-w"], env=env, check=True, timeout=60)


def com_headsets(tmp, prefix_dir, specs, extra=()):
    """Virtual headsets on the COM ports of `specs` (name, COM number, device type, MCU version),
    each with the options `extra`."""
    headsets = [Headset(tmp, name, device_type, mcu_ver, 300, extra=extra) for name, _, device_type, mcu_ver in specs]
    map_com_ports(prefix_dir, {n: h.path for h, (_, n, _, _) in zip(headsets, specs)})
    return headsets


def press(display, window, spot):
    """A click on a window wine has given the focus first: a click on another window than
    the focused one may only move the focus there."""
    display.xdotool("windowfocus", "--sync", window)
    display.click(window, spot)


def close_cards_and_tool(display, tool, cards):
    """Closing the cards brings the start window back."""
    for card in cards:
        press(display, card, SPOT_CARD_CLOSE)
    assert poll(lambda: not display.windows("Dialog"), WAIT_S), "cards stayed open"
    close_tool(display, tool)


def change_role_to_master(display, card, headset):
    """From the configuration question of a slave's card: NO, the role page, the master side."""
    press(display, card, SPOT_CONFIG_NO)
    assert poll(lambda: near(display.pixel(card, SPOT_ROLE_BUTTON_FILL), SLAVE_BLUE), 20), "no slave page"
    press(display, card, SPOT_ROLE_BUTTON)
    time.sleep(0.5)
    press(display, card, SPOT_TO_MASTER)
    assert poll(lambda: headset.events("rx", 0xA1), 20), "the change of role did not start"


def assert_master_images(pkg, headset):
    """The headset holds the package's master MCU image and its radio flash the master image."""
    master = pkg["roles"]["bs"]
    assert poll(lambda: headset.image.exists(), 10)
    assert headset.image.read_bytes() == Path(master["mcu_image"]).read_bytes()
    assert poll(lambda: headset.flash.exists(), 10)
    assert headset.flash.read_bytes() == demo_package.spihex_flash(master["radio_image"], RADIO_FLASH_BYTES)


def keep_logs(work, artefacts, prefix=""):
    for f in ("debuglog.txt", "stdout.txt"):
        if (work / f).exists():
            shutil.copy(work / f, artefacts / (prefix + f))


def stored_settings(work):
    return work / "settings" / demo_package.settings_file_name()


def test_two_cards_configure_change_role_and_close(tmp_path, prefix, artefacts):
    work = tmp_path / "work"
    pkg = demo_package.build(work)
    display = Display(*SCREEN)
    bs, pu = com_headsets(tmp_path, prefix, [("bs", 7, "t3947-BS", "BS_V1.0.0.0"),
                                             ("pu", 8, "t3947-PU", "PU_V1.0.0.0")])
    tool = Tool(display, prefix, work, ["COM7", "COM8"])
    try:
        cards = poll(lambda: len(display.windows("Dialog")) == 2 and display.windows("Dialog"), WAIT_S)
        assert cards, "two cards did not open"
        # While the tool runs, the decoded settings are in Windows text mode: CR LF only.
        tmp_text = (work / "settings" / "tmp").read_bytes()
        assert b"\r\n" in tmp_text and tmp_text.count(b"\n") == tmp_text.count(b"\r\n"), tmp_text[:80]
        cards.sort(key=lambda w: display.position(w)[0])
        time.sleep(1.0)
        display.screenshot(artefacts / "cards_both.png")
        # The cards open in the order the answers came: on a busy machine COM8's may be first.
        order = found_ports((work / "debuglog.txt").read_text(encoding="utf-8", errors="replace"))
        bs_card, pu_card = (cards[order.index(port)] for port in ("COM7", "COM8"))
        # One card above the other, so that each can be clicked.
        x0 = display.position(cards[0])[0]
        display.move(pu_card, x0, 0)
        display.move(bs_card, x0, SCREEN[1] - 360)
        time.sleep(0.5)
        display.screenshot(artefacts / "card_master.png", bs_card)

        # Under load a click now and then only gives wine's focus to the card: the button is
        # pressed again when no configuration has started after a while.
        for _ in range(3):
            press(display, bs_card, SPOT_CONFIG_YES)
            if poll(lambda: bs.events("rx", 0xE2), 10):
                break
        assert poll(lambda: bs.events("rx", 0xF1), WAIT_S), "configuration did not reach the master headset"
        e2 = bs.events("config_e2")
        assert [(e["flag"], e["country"]) for e in e2] == [(pkg["radio_defaults_flag"], pkg["country_code"])]
        assert not pu.events("config_e2"), "the slave headset was configured too"
        # The master card ends on its success page, then its main page.
        assert poll(lambda: near(display.pixel(bs_card, SPOT_ROLE_BUTTON_FILL), MASTER_RED), 20), "no master page"

        # Change of role of the slave to master: the master MCU image, then the master radio image.
        change_role_to_master(display, pu_card, pu)
        time.sleep(0.5)
        display.screenshot(artefacts / "card_slave_upgrading.png", pu_card)
        assert poll(lambda: pu.events("zek_end"), 300), "the radio module was not handed back"
        assert_master_images(pkg, pu)
        assert poll(lambda: near(display.pixel(pu_card, SPOT_ROLE_BUTTON_FILL), MASTER_RED), 30), "no master page"
        display.screenshot(artefacts / "card_former_slave_master.png", pu_card)

        close_cards_and_tool(display, tool, (bs_card, pu_card))
        log = (work / "debuglog.txt").read_text(encoding="utf-8", errors="replace")
        assert "Find Com:COM7" in log and "Find Com:COM8" in log
    finally:
        tool.close()
        for h in (bs, pu):
            h.close()
        display.close()
        map_com_ports(prefix, {})
        keep_logs(work, artefacts)


def test_unplug_mid_image_fails_with_its_cause_and_the_retry_works(tmp_path, prefix, artefacts):
    work = tmp_path / "work"
    pkg = demo_package.build(work)
    display = Display(*SCREEN)
    # The third block of the master MCU image unplugs the headset.
    (pu,) = com_headsets(tmp_path, prefix, [("cut", 7, "t3947-PU", "PU_V1.0.0.0")],
                         extra=("--unplug", "deaf", "--upg-hangup-block", "3"))
    tool = Tool(display, prefix, work, ["COM7"])
    try:
        cards = poll(lambda: display.windows("Dialog"), WAIT_S)
        assert cards, "no card opened"
        card = cards[0]
        time.sleep(1.0)
        change_role_to_master(display, card, pu)
        unplugged = poll(lambda: pu.events("unplug"), 60)
        assert unplugged, "the headset was not unplugged"
        # The line stays open and silent, so no port error comes: the block's answer time-out
        # ends the change of role, and the card names it.
        cause = "the device did not answer command 0xA3 (block 3 of 5)"
        assert poll(lambda: f"upgrade failed: {cause}" in (work / "debuglog.txt").read_text("utf-8", "replace"),
                    30), "the change of role did not fail"
        noticed_s = time.monotonic() - unplugged[0]["t"]
        assert poll(lambda: near(display.pixel(card, SPOT_TITLE), DARK_TITLE), 10), "no failure page"
        time.sleep(0.5)
        display.screenshot(artefacts / "card_unplugged_mid_image.png", card)
        (artefacts / "unplug_timing.txt").write_text(
            f"unplug at MCU block 3 to the failure in debuglog.txt: {noticed_s:.1f} s (polled every 0.1 s)\n")

        # Plugged in again, the headset starts afresh; YES on the failure page runs the change
        # of role again, to its end.
        pu.proc.send_signal(signal.SIGUSR2)
        assert poll(lambda: pu.events("plug_in"), 10)
        retries = len(pu.events("rx", 0xA1))
        for _ in range(3):
            press(display, card, SPOT_RETRY_YES)
            if poll(lambda: len(pu.events("rx", 0xA1)) > retries, 10):
                break
        assert poll(lambda: pu.events("zek_end"), 300), "the retry did not reach the radio module's end"
        assert_master_images(pkg, pu)
        assert poll(lambda: near(display.pixel(card, SPOT_ROLE_BUTTON_FILL), MASTER_RED), 30), "no master page"
        display.screenshot(artefacts / "card_master_after_retry.png", card)
        close_cards_and_tool(display, tool, (card,))
        with open(work / "records" / "service.csv", newline="", encoding="utf-8") as f:
            rows = [(r["port"], r["operation"], r["result"], r["cause"]) for r in csv.DictReader(f)]
        assert rows == [("COM7", "role change to master", "failed", cause),
                        ("COM7", "role change to master", "ok", "")], rows
    finally:
        tool.close()
        pu.close()
        display.close()
        map_com_ports(prefix, {})
        keep_logs(work, artefacts, "unplug_")


def open_editor(display, main):
    """The settings editor, opened with the unlock code typed on the start window. Wine takes
    no key events sent to a window: the keys go to the focused window (XTEST), which a click
    makes of the start window (and a key typed before wine's focus has settled is lost: the
    code is typed again then)."""
    for _ in range(3):
        press(display, main, SPOT_MAIN_BLANK)
        display.xdotool("type", "QW864")
        display.xdotool("key", "Return")
        editor = poll(lambda: display.windows("ini文件编辑"), 15)
        if editor:
            return editor[0]
    raise AssertionError("the editor did not open")


def save_settings_in_editor(display, main, lines, shot, save_spot):
    """The editor's whole text replaced by `lines`, saved; the editor closes."""
    editor = open_editor(display, main)
    display.xdotool("windowfocus", "--sync", editor)
    display.xdotool("key", "ctrl+a")
    for i, line in enumerate(lines):
        if i:
            display.xdotool("key", "Return")
        display.xdotool("type", line)
    time.sleep(0.3)
    display.screenshot(shot, editor)
    for _ in range(3):
        press(display, editor, save_spot)
        if poll(lambda: not display.windows("ini文件编辑"), 10):
            return
    display.screenshot(shot.with_name("stayed_" + shot.name))
    raise AssertionError("the editor stayed open")


def close_tool(display, tool):
    """The start window's close button ends the tool, which must exit with 0."""
    main = poll(lambda: display.windows("MainWindow"), WAIT_S)
    assert main, "the main window is not there"
    for _ in range(3):
        press(display, main[0], SPOT_MAIN_CLOSE)
        if poll(lambda: tool.proc.poll() is not None, 10):
            break
    assert tool.proc.wait(WAIT_S) == 0


def bench_settings(country, code, flag):
    return ["[Config]", "Language=1", "MS_Func=1", f"UpgPath={demo_package.UPG_PATH}", f"CountryCodeChose={country}",
            f"ZEKNvsDefaultFlag={flag}", "[CountryCode]", f"{country}={code:X}"]


def configure_on_first_card(display, headset, expected):
    """YES on the configuration question of the one card: the headset gets the country code
    and the radio defaults flag of the settings, then the card shows its main page."""
    card = poll(lambda: display.windows("Dialog"), WAIT_S)
    assert card, "no card opened"
    time.sleep(1.0)
    sent = len(headset.events("rx", 0xE2))
    for _ in range(3):
        press(display, card[0], SPOT_CONFIG_YES)
        if poll(lambda: len(headset.events("rx", 0xE2)) > sent, 10):
            break
    assert poll(lambda: len(headset.events("rx", 0xF1)) > sent, WAIT_S), "the configuration did not end"
    assert [(e["flag"], e["country"]) for e in headset.events("config_e2")][-1] == expected
    assert poll(lambda: near(display.pixel(card[0], SPOT_ROLE_BUTTON_FILL), SLAVE_BLUE), 20), "no main page"
    return card[0]


@pytest.mark.skipif(not LINUX_BIN, reason="needs the Linux build of the tool as well")
def test_settings_written_by_each_build_are_read_by_the_other(tmp_path, prefix, artefacts):
    # The Linux build's editor writes the settings, the Windows build configures a headset with
    # them and writes new ones in its editor (through settings/tmp, CR LF on disk while it
    # runs), and the Linux build configures the headset with those. Both store the Base64 of the
    # LF text, and each build's close button ends it with status 0 and settings/tmp removed.
    work = tmp_path / "work"
    demo_package.build(work)
    written_on_linux = bench_settings("EU", 0x11, 0)
    written_on_windows = bench_settings("US", 0x1A, 1)
    display = Display(*SCREEN)
    # Unplugged while an editor opens: the click on the start window before its code scans.
    (headset,) = com_headsets(tmp_path, prefix, [("pu", 7, "t3947-PU", "PU_V1.0.0.0")], extra=("--unplug", "deaf"))
    tool = None
    try:
        tool = Tool(display, None, work, [])
        main = poll(lambda: display.windows("MainWindow"), WAIT_S)
        assert main, "the Linux build's main window did not show"
        save_settings_in_editor(display, main[0], written_on_linux, artefacts / "editor_linux.png",
                                SPOT_EDITOR_SAVE_LINUX)
        close_tool(display, tool)
        tool.close()
        assert stored_settings(work).read_bytes() == base64.b64encode("\n".join(written_on_linux).encode())

        tool = Tool(display, prefix, work, ["COM7"])
        card = configure_on_first_card(display, headset, (0, 0x11))
        # While the tool runs, the decoded settings are in Windows text mode: CR LF only.
        tmp_text = (work / "settings" / "tmp").read_bytes()
        assert tmp_text == "\r\n".join(written_on_linux).encode(), tmp_text
        press(display, card, SPOT_CARD_CLOSE)
        main = poll(lambda: display.windows("MainWindow"), WAIT_S)
        assert main, "the main window did not come back"
        headset.proc.send_signal(signal.SIGUSR1)
        assert poll(lambda: headset.events("unplug"), 10)
        time.sleep(1.0)
        display.screenshot(artefacts / "main_window.png", main[0])
        save_settings_in_editor(display, main[0], written_on_windows, artefacts / "editor_windows.png",
                                SPOT_EDITOR_SAVE)
        close_tool(display, tool)
        tool.close()
        assert not (work / "settings" / "tmp").exists()
        assert stored_settings(work).read_bytes() == base64.b64encode("\n".join(written_on_windows).encode())
        log = (work / "debuglog.txt").read_text(encoding="utf-8", errors="replace")
        assert "Headset Config" in log and "FontId_R:0" in log

        headset.proc.send_signal(signal.SIGUSR2)
        assert poll(lambda: headset.events("plug_in"), 10)
        tool = Tool(display, None, work, [headset.path])
        configure_on_first_card(display, headset, (1, 0x1A))
        tool.proc.send_signal(signal.SIGTERM)  # the Linux build closes on it as on its close button
        assert tool.proc.wait(WAIT_S) == 0
        assert not (work / "settings" / "tmp").exists()
        assert stored_settings(work).read_bytes() == base64.b64encode("\n".join(written_on_windows).encode())
    finally:
        if tool is not None:
            tool.close()
        headset.close()
        display.close()
        map_com_ports(prefix, {})
        keep_logs(work, artefacts, "settings_")
