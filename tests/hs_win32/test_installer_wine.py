"""The Windows installer (cpack -G NSIS of the win64 build) under wine, in a fresh prefix.

A silent install puts both programs, the Font folder, the translations and the README into
Program Files, a Start-menu entry for the headset tool, and an uninstaller listed in Add/Remove
Programs; the installed tool runs; started from its Start-menu entry by two users, each works in
a folder of their own under their %LOCALAPPDATA%, made on their first start; a silent uninstall
leaves nothing in Program Files and removes the entries.
"""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from sim.demo_x11 import SPOT_MAIN_CLOSE, Display
from sim.procs import end_process, poll

WIN64_DIR = os.environ.get("WIN64_DIR")
VERSION = os.environ.get("T3947_VERSION", "")
CPACK = os.environ.get("CPACK", "cpack")
WINE = os.environ.get("WINE64", "/usr/lib/wine/wine64")
WINESERVER = os.path.join(os.path.dirname(WINE), "wineserver")
PREFIX = Path(os.environ.get("HS_INSTALLER_PREFIX", "installer-prefix"))
INSTALL_DIR = "C:\\Program Files\\T3947"
WORK_FOLDER = "T3947_Headset_Config"
UNINSTALL_KEY = "Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\T3947]"

pytestmark = pytest.mark.skipif(
    not WIN64_DIR or not os.path.exists(WINE) or shutil.which("makensis") is None or shutil.which("Xvfb") is None,
    reason="needs the win64 build of T3947_Headset_Config.exe, wine64, makensis and Xvfb")


def wine(display, *args, timeout=300):
    env = dict(display.env(), WINEPREFIX=str(PREFIX), WINEDEBUG="-all")
    return subprocess.run([WINE, *args], env=env, capture_output=True, timeout=timeout)


def wait_for_wine(display):
    """Waits until every process of the prefix has ended (the uninstaller runs a copy of itself
    from the temporary folder and returns at once) and the server has saved the registry."""
    env = dict(display.env(), WINEPREFIX=str(PREFIX))
    subprocess.run([WINESERVER, "-w"], env=env, timeout=300, check=True)


def start_menu_links():
    return sorted(p for p in PREFIX.glob("drive_c/**/Start Menu/Programs/**/*.lnk") if "T3947" in str(p.parent))


def start_from_menu(display, user, command, cwd=None):
    """The tool as `user` starts it from the Start menu: it must open its start window in that
    user's own working folder, made on this first start, and end on its close button."""
    work = PREFIX / "drive_c" / "users" / user / "AppData" / "Local" / WORK_FOLDER
    assert not work.exists()
    env = dict(display.env(), WINEPREFIX=str(PREFIX), WINEDEBUG="-all", USER=user, LOGNAME=user)
    starter = subprocess.Popen([WINE, *command], cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        main = poll(lambda: display.windows("MainWindow"), 120)
        assert main, "the start window did not show"
        assert poll(lambda: (work / "debuglog.txt").is_file(), 30), list(work.parent.iterdir())
        assert all((work / sub).is_dir() for sub in ("settings", "internal_upg", "records"))
        for _ in range(3):
            display.xdotool("windowfocus", "--sync", main[0])
            display.click(main[0], SPOT_MAIN_CLOSE)
            if poll(lambda: not display.windows("MainWindow"), 10):
                break
        assert not display.windows("MainWindow"), "the tool did not close"
        wait_for_wine(display)
    finally:
        end_process(starter, 10)
    return work


def utf16_or_ansi(data, text):
    return text.encode("utf-16-le") in data or text.encode() in data


@pytest.fixture
def installer(tmp_path):
    out = tmp_path / "package"
    # The installer of scripts/package, but packed with zlib instead of LZMA: the same script,
    # files and entries, made in 13 s instead of 67 s (LZMA packs the program and the fonts on
    # one core, the most of this test's time on a 2-core machine).
    subprocess.run([CPACK, "-G", "NSIS", "-D", "CPACK_NSIS_COMPRESSOR=zlib", "-B", str(out)], cwd=WIN64_DIR,
                   check=True, capture_output=True, timeout=600)
    found = list(out.glob("T3947-*-win64.exe"))
    assert len(found) == 1, list(out.iterdir())
    return found[0]


def test_install_run_uninstall(installer):
    shutil.rmtree(PREFIX, ignore_errors=True)
    PREFIX.parent.mkdir(parents=True, exist_ok=True)
    display = Display()
    try:
        assert wine(display, "wineboot", "-i").returncode == 0
        wait_for_wine(display)
        program_files = PREFIX / "drive_c" / "Program Files"
        target = program_files / "T3947"

        result = wine(display, str(installer), "/S")
        assert result.returncode == 0, result.stdout + result.stderr
        wait_for_wine(display)
        for name in ("T3947_Headset_Config.exe", "ZP4.exe", "README.txt", "Uninstall.exe"):
            assert (target / name).is_file(), name
        assert list((target / "Font").iterdir())
        assert list((target / "translations").glob("*.qm"))
        assert b"T3947_Headset_Config.exe" in (target / "README.txt").read_bytes()
        registry = (PREFIX / "system.reg").read_text(errors="replace")
        assert UNINSTALL_KEY in registry

        links = {p.name: p for p in start_menu_links()}
        assert {"T3947 Headset Config.lnk", "Uninstall.lnk", "README.lnk"} <= set(links), links
        shortcut = links["T3947 Headset Config.lnk"].read_bytes()
        assert utf16_or_ansi(shortcut, "T3947_Headset_Config.exe")
        # No user's folder in the entry: it starts the tool in the program folder, the same
        # for every user, and the installer makes no working folder for anyone.
        assert not utf16_or_ansi(shortcut, "AppData"), "start-in folder"
        assert not list(PREFIX.glob(f"drive_c/users/*/AppData/Local/{WORK_FOLDER}"))

        exe = f"{INSTALL_DIR}\\T3947_Headset_Config.exe"
        env = dict(display.env(), WINEPREFIX=str(PREFIX), WINEDEBUG="-all")
        run = subprocess.run([WINE, exe, "--version"], env=env, capture_output=True, timeout=120)
        assert run.returncode == 0, run.stderr
        assert run.stdout.decode().strip() == f"T3947_Headset_Config {VERSION}"
        # Two users start it from the menu: the prefix's own user through the entry, another
        # (a wine user is its USER; wine opens no shortcut for a user it made that way) in the
        # program folder as the entry starts it. Each gets a folder of their own, and nothing
        # is written into Program Files.
        owner = os.environ.get("USER") or "root"
        work = [start_from_menu(display, owner, ["start", "/unix", str(links["T3947 Headset Config.lnk"])]),
                start_from_menu(display, "operator2", [exe], cwd=target)]
        assert not any((target / sub).exists() for sub in ("settings", "records", "debuglog.txt"))

        result = wine(display, f"{INSTALL_DIR}\\Uninstall.exe", "/S")
        assert result.returncode == 0, result.stdout + result.stderr
        wait_for_wine(display)
        assert not target.exists(), list(target.rglob("*"))
        assert start_menu_links() == []
        assert UNINSTALL_KEY not in (PREFIX / "system.reg").read_text(errors="replace")
        # The operators' working folders outlive the program: they hold the records.
        assert all(w.is_dir() for w in work)
    finally:
        display.close()
