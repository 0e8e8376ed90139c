"""The two Debian packages as a user gets them: built by cpack from this build, clean for
lintian, unpacked into a temporary root, and their programs run from that root: ZP4 (through
its lower-case link) programs a virtual chip, the headset tool prints its help without a
display and, started as the desktop menu starts it, finds a virtual headset under Xvfb and
works in its per-user folder."""

import gzip
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from sim.demo_x11 import Display
from sim.procs import poll

REPO = Path(os.environ["REPO_ROOT"])
BUILD = Path(os.environ.get("BUILD_DIR", ""))
CPACK = os.environ.get("CPACK", "cpack")
HEADSET = bool(os.environ.get("T3947_BIN"))
sys.path.insert(0, str(REPO / "tests" / "zp4_flash"))
import zp4chip  # noqa: E402

WAIT_S = 30


@pytest.fixture(scope="module")
def debs(tmp_path_factory):
    out = tmp_path_factory.mktemp("debs")
    p = subprocess.run([CPACK, "-G", "DEB", "-B", str(out)], cwd=BUILD, capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stdout + p.stderr
    found = {d.name.split("_")[0]: d for d in out.glob("*.deb")}
    assert "zp4" in found, sorted(found)
    if HEADSET:
        assert "t3947-headset-config" in found, sorted(found)
    return found


@pytest.fixture(scope="module")
def root(debs, tmp_path_factory):
    """Every package unpacked into one folder, as dpkg would lay them out below /."""
    r = tmp_path_factory.mktemp("root")
    for deb in debs.values():
        subprocess.run(["dpkg-deb", "-x", str(deb), str(r)], check=True, timeout=60)
    return r


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True, text=True, check=True).stdout.strip()


@pytest.mark.skipif(shutil.which("lintian") is None, reason="lintian is not installed (scripts/bootstrap installs it)")
def test_lintian_finds_no_errors(debs):
    p = subprocess.run(["lintian", "--fail-on", "error", *map(str, debs.values())], capture_output=True, text=True,
                       timeout=300)
    assert p.returncode == 0, p.stdout + p.stderr
    assert not [l for l in p.stdout.splitlines() if l.startswith("E:")], p.stdout


def test_versions_dependencies_and_files(debs, root):
    version = (REPO / "CMakeLists.txt").read_text().split("project(T3947 VERSION ", 1)[1].split()[0]
    for deb in debs.values():
        assert field(deb, "Version") == version
    # ZP4 carries its C++ runtime: nothing beyond the C library (a sanitizer build links the
    # sanitizer's shared runtime)
    if not os.environ.get("ZP_SANITIZE"):
        assert [d.split()[0] for d in field(debs["zp4"], "Depends").split(",")] == ["libc6"]
    assert os.readlink(root / "usr/bin/zp4") == "ZP4"
    assert os.readlink(root / "usr/share/man/man1/zp4.1.gz") == "ZP4.1.gz"
    assert (root / "usr/lib/udev/rules.d/60-t3947-serial.rules").is_file()
    rule = (root / "usr/lib/udev/rules.d/60-t3947-serial.rules").read_text()
    assert 'TAG+="uaccess"' in rule and 'ENV{ID_MM_DEVICE_IGNORE}="1"' in rule
    if HEADSET:
        depends = field(debs["t3947-headset-config"], "Depends")
        for lib in ("libqt5widgets5", "libqt5serialport5", "fonts-noto-cjk"):
            assert lib in depends, depends
        assert (root / "usr/bin/T3947_Headset_Config").resolve() == \
            (root / "usr/lib/t3947-headset-config/T3947_Headset_Config").resolve()
        desktop = (root / "usr/share/applications/t3947-headset-config.desktop").read_text()
        assert "\nExec=T3947_Headset_Config\n" in desktop and "\nIcon=t3947-headset-config\n" in desktop
        assert (root / "usr/share/icons/hicolor/scalable/apps/t3947-headset-config.svg").is_file()
        assert (root / "usr/share/man/man1/T3947_Headset_Config.1.gz").is_file()
        assert (root / "usr/lib/udev/rules.d/60-t3947-headset-serial.rules").read_text() == rule
        for font in ("Regular", "Bold", "Medium"):
            link = root / f"usr/lib/t3947-headset-config/Font/SourceHanSansCN-{font}.otf"
            assert not os.path.isabs(os.readlink(link)), os.readlink(link)


def test_each_package_carries_the_readme_and_the_changes(debs, root):
    # The installed documents are the clone's, and both man pages point at them.
    for package in debs:
        doc = root / "usr/share/doc" / package
        assert gzip.decompress((doc / "README.md.gz").read_bytes()) == (REPO / "README.md").read_bytes()
        assert gzip.decompress((doc / "changes.md.gz").read_bytes()) == (REPO / "docs/changes.md").read_bytes()
    pages = {"zp4": "ZP4.1.gz", "t3947-headset-config": "T3947_Headset_Config.1.gz"}
    if shutil.which("man"):
        for package in debs:
            # Bold and italic come as overstrikes ("X\bX", "_\bX").
            text = re.sub(".\b", "", " ".join(rendered(root / "usr/share/man/man1" / pages[package])))
            assert f"/usr/share/doc/{package}/README.md.gz" in text, text


def rendered(page):
    p = subprocess.run(["man", "-l", "-"], input=gzip.decompress(page.read_bytes()), capture_output=True,
                       env=dict(os.environ, MANWIDTH="100", MAN_KEEP_FORMATTING="0"), timeout=60)
    return [line.strip() for line in p.stdout.decode("utf-8", "replace").splitlines()]


@pytest.mark.skipif(shutil.which("man") is None, reason="man is not installed")
def test_man_page_holds_what_zp4_prints(root, tmp_path):
    help_text = subprocess.run([str(root / "usr/bin/zp4")], cwd=tmp_path, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=30)
    assert help_text.returncode == 1000 % 256
    out = help_text.stdout.decode()
    printed = out[out.index("# Syntax"):].splitlines()
    page = rendered(root / "usr/share/man/man1/ZP4.1.gz")
    missing = [line for line in printed if line.strip() and line.strip() not in page]
    assert not missing, missing


def test_installed_zp4_programs_a_virtual_chip(root, tmp_path):
    data = os.urandom(20000)
    zp4chip.make_hex(tmp_path / "fw.hex", {0x01000000: data})
    zp4chip.ZP4 = str(root / "usr/bin/zp4")
    run = zp4chip.run_zp4(tmp_path, 5, ["/I=fw.hex"], com=61)
    assert run.rc == 0, run
    assert "\nCRC32 OK" in run.out and "\nERROR CODE : 0000  Success" in run.out, run
    assert run.flash[:len(data)] == data


@pytest.mark.skipif(not HEADSET, reason="built without the headset tool")
def test_installed_tool_prints_help_and_version_without_a_display(root):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    tool = str(root / "usr/bin/T3947_Headset_Config")
    for arg, text in (("--help", "Usage: T3947_Headset_Config"), ("--version", "T3947_Headset_Config 1.")):
        p = subprocess.run([tool, arg], env=env, capture_output=True, text=True, timeout=30)
        assert p.returncode == 0 and p.stdout.startswith(text), (arg, p.stdout, p.stderr)


@pytest.mark.skipif(not HEADSET or any(shutil.which(t) is None for t in ("Xvfb", "xdotool")),
                    reason="needs the headset tool, Xvfb and xdotool")
def link_fonts(root):
    """The package's fonts are links into fonts-noto-cjk, which the root gets from this machine;
    False when this machine has none."""
    fonts = os.environ.get("HEADSET_FONT_SOURCE_DIR", "")
    have_fonts = bool(fonts) and Path(fonts).is_dir()
    if have_fonts:
        (root / fonts.lstrip("/")).parent.mkdir(parents=True, exist_ok=True)
        if not (root / fonts.lstrip("/")).exists():
            os.symlink(fonts, root / fonts.lstrip("/"))
    return have_fonts


def test_installed_tool_from_the_menu_finds_a_headset_in_its_user_folder(root, tmp_path):
    have_fonts = link_fonts(root)
    home, data = tmp_path / "home", tmp_path / "data"
    home.mkdir()
    headset = subprocess.Popen([sys.executable, "-m", "sim.vheadset", "--device-type", "t3947-BS", "--hw-ver",
                                "HW1.0", "--max-seconds", "120"], cwd=REPO, stdout=subprocess.PIPE, text=True)
    display = Display()
    tool = None
    try:
        port = headset.stdout.readline().strip()
        env = dict(display.env(), HOME=str(home), XDG_DATA_HOME=str(data), T3947_EXTRA_PORTS=port)
        out = open(tmp_path / "stdout.txt", "wb")
        # a desktop menu starts the program in the home folder
        tool = subprocess.Popen([str(root / "usr/bin/T3947_Headset_Config")], cwd=home, env=env, stdout=out,
                                stderr=subprocess.STDOUT)
        assert poll(lambda: display.windows("Dialog"), WAIT_S, 0.2), "no card opened for the headset"
        work = data / "T3947_Headset_Config"
        for sub in ("settings", "internal_upg", "records"):
            assert (work / sub).is_dir(), sub
        assert not (home / "debuglog.txt").exists()
        tool.send_signal(signal.SIGTERM)
        assert tool.wait(15) == 0
        log = (work / "debuglog.txt").read_text("utf-8", "replace")
        assert "t3947-BS" in log
        if have_fonts:
            assert "FontId_R:-1" not in log and "FontId_R:" in log, log[-2000:]
    finally:
        if tool is not None and tool.poll() is None:
            tool.kill()
            tool.wait(5)
        headset.terminate()
        headset.wait(10)
        display.close()


@pytest.mark.skipif(not HEADSET or any(shutil.which(t) is None for t in ("Xvfb", "xdotool", "import")),
                    reason="needs the headset tool, Xvfb, xdotool and ImageMagick")
def test_installed_tool_in_a_fresh_home_names_a_busy_port_and_explains_its_settings(root, tmp_path):
    # A new bench: the menu start in an empty home, a headset whose port another program holds.
    link_fonts(root)
    artefacts = Path(os.environ.get("BUILD_DIR", ".")) / "packages_artefacts"
    artefacts.mkdir(parents=True, exist_ok=True)
    home, data = tmp_path / "home", tmp_path / "data"
    home.mkdir()
    headset = subprocess.Popen([sys.executable, "-m", "sim.vheadset", "--device-type", "t3947-BS",
                                "--max-seconds", "120"], cwd=REPO, stdout=subprocess.PIPE, text=True)
    port = headset.stdout.readline().strip()
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import fcntl, os, sys, time\n"
         "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
         "fcntl.flock(fd, fcntl.LOCK_EX)\nprint('held', flush=True)\ntime.sleep(60)\n", port],
        stdout=subprocess.PIPE)
    display = Display()
    tool = None
    try:
        assert holder.stdout.readline() == b"held\n"
        env = dict(display.env(), HOME=str(home), XDG_DATA_HOME=str(data), T3947_EXTRA_PORTS=port)
        out = open(tmp_path / "stdout.txt", "wb")
        tool = subprocess.Popen([str(root / "usr/bin/T3947_Headset_Config")], cwd=home, env=env, stdout=out,
                                stderr=subprocess.STDOUT)
        work = data / "T3947_Headset_Config"
        log = work / "debuglog.txt"
        busy = f"{port}: in use by process {holder.pid} ("
        assert poll(lambda: log.exists() and busy in log.read_text("utf-8", "replace"), WAIT_S, 0.2)
        text = log.read_text("utf-8", "replace")
        assert "no permission" not in text and "permission denied" not in text
        main = poll(lambda: display.windows("MainWindow"), WAIT_S, 0.2)
        assert main
        time.sleep(1.2)
        display.screenshot(artefacts / "installed_start_window_busy_port.png", main[0])
        # no settings yet: the editor opens with its template of every key
        display.xdotool("windowactivate", "--sync", main[0])
        display.xdotool("type", "--window", main[0], "QW864")
        display.xdotool("key", "--window", main[0], "Return")
        editor = poll(lambda: display.windows("ini文件编辑"), WAIT_S, 0.2)
        assert editor, "the editor did not open"
        time.sleep(0.8)
        display.screenshot(artefacts / "installed_settings_editor_template.png", editor[0])
        display.xdotool("key", "--window", editor[0], "Escape")
        assert poll(lambda: not display.windows("ini文件编辑"), WAIT_S, 0.2)
        tool.send_signal(signal.SIGTERM)
        assert tool.wait(15) == 0
        # nothing was written without a save
        assert sorted(p.name for p in (work / "settings").iterdir()) == []
    finally:
        if tool is not None and tool.poll() is None:
            tool.kill()
            tool.wait(5)
        holder.kill()
        holder.wait(5)
        headset.terminate()
        headset.wait(10)
        display.close()
