"""The real T3947_Headset_Config binary: start-up line, debuglog.txt per run, clean stop."""

import base64
import json
import os
import re
import signal
import subprocess
import sys

import pytest

from sim.procs import end_process, poll

BIN = os.environ.get("T3947_BIN")
BANNER_LINE = re.compile(r"^ app build  time is  [A-Z][a-z]{2} [ \d]\d \d{4} \d\d:\d\d:\d\d \S")
START_TIMEOUT_S = 15
# Under the address sanitizer: full allocation stacks, so the offscreen plugin's own
# leak can be told apart from ours. Without the sanitizer these are ignored.
LSAN_OPTIONS = "fast_unwind_on_malloc=0:suppressions=" + os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lsan_qt_offscreen.supp"
)


def log_text(workdir):
    try:
        with open(workdir / "debuglog.txt", "rb") as f:
            return f.read().decode("utf-8")
    except FileNotFoundError:
        return ""


@pytest.fixture
def headset(tmp_path):
    """A virtual headset the tool may probe; ended by pid."""
    repo = os.environ["REPO_ROOT"]
    proc = subprocess.Popen(
        [sys.executable, "-m", "sim.vheadset", "--record", str(tmp_path / "vh.jsonl"), "--max-seconds", "120"],
        cwd=repo, stdout=subprocess.PIPE, text=True,
    )
    path = proc.stdout.readline().strip()
    yield path
    end_process(proc)


IDENTIFY_DUMP = "Uart Write Success: size = 6\nbb dd b1 0 0 d7 \nEnd Printf\n"
ANSWER_DUMP = "Uart Ready Read: size = 70\naa dd b1 40 0 74 33 39 34 37 2d 50 55 0 "


def echo_text(workdir):
    with open(workdir / "stdout.txt", "rb") as f:
        return f.read().decode("utf-8", "replace")


def run_tool(workdir, port, ready=ANSWER_DUMP):
    """Starts the tool, waits for its start-up line and for `ready` in its echo (by default
    its first identify exchange), stops it with SIGTERM."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", T3947_EXTRA_PORTS=port, LSAN_OPTIONS=LSAN_OPTIONS)
    with open(workdir / "stdout.txt", "wb") as out:
        proc = subprocess.Popen([BIN], cwd=workdir, env=env, stdout=out, stderr=subprocess.STDOUT)
        try:
            # The echo is new per run; the log file may still hold the previous run's lines
            # until the first message of this run truncates it.
            started = poll(lambda: "app build  time is" in echo_text(workdir), START_TIMEOUT_S, 0.05)
            poll(lambda: ready in echo_text(workdir), START_TIMEOUT_S, 0.05)
            alive = proc.poll() is None
            proc.send_signal(signal.SIGTERM)
            rc = proc.wait(10)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(5)
    return started, alive, rc


@pytest.mark.skipif(not BIN, reason="T3947_BIN not set")
def test_start_up_line_and_a_fresh_log_per_run(tmp_path, headset):
    (tmp_path / "debuglog.txt").write_text("stale line of an older run\n")

    for run in (1, 2):
        started, alive, rc = run_tool(tmp_path, headset)
        assert started, f"run {run}: no start-up line echoed:\n{echo_text(tmp_path)}"
        assert alive, f"run {run}: the tool ended before it was told to"
        assert rc == 0, f"run {run}: SIGTERM should end the event loop normally, got {rc}"

    text = log_text(tmp_path)
    assert "stale line" not in text
    # only the second run's lines remain: one start-up line
    banner_lines = [l for l in text.split("\n") if BANNER_LINE.match(l)]
    assert len(banner_lines) == 1, text
    assert "\r" not in text and not text.startswith("\ufeff")
    # nothing that mentions the console reaches the file, and the echo carries the same start line
    assert "console" not in text
    assert banner_lines[0] in echo_text(tmp_path)


@pytest.mark.skipif(not BIN, reason="T3947_BIN not set")
def test_serial_traffic_is_dumped_in_hex(tmp_path, headset):
    started, alive, rc = run_tool(tmp_path, headset)
    assert started and alive and rc == 0
    text = log_text(tmp_path)
    # the identify request and the virtual headset's answer, each as size line, hex line, end line
    assert IDENTIFY_DUMP in text, text
    assert ANSWER_DUMP in text, text
    received = [json.loads(l) for l in open(tmp_path / "vh.jsonl") if '"rx"' in l]
    assert received and received[0]["cmd"] == 0xB1 and received[0]["ok"] and received[0]["baud"] == 115200


STORED_NAME = "dDM5NDYuaW5p"  # Base64 of "t3946.ini"
DESTROY_ORDER = ["UartProbe", "UiManage", "Communication", "BuffManage", "UpgVerManage", "SettingManage"]


@pytest.mark.skipif(not BIN, reason="T3947_BIN not set")
def test_stop_signal_runs_the_close_handling(tmp_path, headset):
    # A stop request is an ordinary exit: the probe stops, the card that the headset's answer
    # opened is closed, the singletons go in their order and the plain ini text in
    # settings/tmp does not outlive the run.
    settings = tmp_path / "settings"
    settings.mkdir()
    stored = base64.b64encode(b"[Config]\nLanguage=0\n")
    (settings / STORED_NAME).write_bytes(stored)

    started, alive, rc = run_tool(tmp_path, headset, ready="Add a DevCardDialog:")
    assert started and alive and rc == 0
    text = log_text(tmp_path)
    assert "Add a DevCardDialog:" in text, text
    assert "DevCardDialog finished:" in text, text
    assert not (settings / "tmp").exists()
    assert (settings / STORED_NAME).read_bytes() == stored
    destroyed = re.findall(r"/(\w+)\.cpp : \d+ : destroy_instance .*\] ?\n delete", text)
    names = {"uartprobe": "UartProbe", "uimanage": "UiManage", "communication": "Communication",
             "buffmanage": "BuffManage", "upgvermanage": "UpgVerManage", "settingmanage": "SettingManage"}
    assert [names[d] for d in destroyed if d in names] == DESTROY_ORDER, text


@pytest.mark.skipif(not BIN, reason="T3947_BIN not set")
def test_stored_file_that_is_not_base64_survives_the_run(tmp_path, headset):
    # An operator's plain ini where the Base64 text belongs: the run reads what its decoding
    # gives, logs that the file is not readable and leaves it as it was.
    settings = tmp_path / "settings"
    settings.mkdir()
    stored = b"[Config]\nLanguage=1\n"
    (settings / STORED_NAME).write_bytes(stored)

    started, alive, rc = run_tool(tmp_path, headset)
    assert started and alive and rc == 0
    assert (settings / STORED_NAME).read_bytes() == stored
    assert not (settings / "tmp").exists()
    text = log_text(tmp_path)
    assert f'settings file "./settings/{STORED_NAME}" is not valid Base64, not readable: it is kept as it is' in text


def bare_env(home, **extra):
    """The environment of a login without a display, in a fresh home folder."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_DATA_HOME")}
    env.update(HOME=str(home), LSAN_OPTIONS=LSAN_OPTIONS, **extra)
    return env


@pytest.mark.skipif(not BIN, reason="T3947_BIN not set")
@pytest.mark.parametrize("args,rc,first_line", [
    # an option nobody knows: the usage on standard error, before any window or folder
    (["--bogus-option"], 2, "T3947_Headset_Config: unknown option --bogus-option"),
    # Qt's own options still reach Qt, so without a display this is the display's line
    (["-style", "fusion"], 1, "T3947_Headset_Config: no display (DISPLAY is not set)"),
    ([], 1, "T3947_Headset_Config: no display (DISPLAY is not set)"),
], ids=["unknown-option", "qt-option", "no-arguments"])
def test_a_start_that_cannot_run_says_why_and_leaves_nothing(tmp_path, args, rc, first_line):
    home = tmp_path / "home"
    home.mkdir()
    proc = subprocess.run([BIN, *args], cwd=home, env=bare_env(home), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=30)
    err = proc.stderr.decode()
    assert proc.returncode == rc, err
    assert err.splitlines()[0].startswith(first_line), err
    if rc == 2:
        assert "Usage: T3947_Headset_Config" in err
    else:
        assert len(err.splitlines()) == 1, err  # one line, no core dump
    assert proc.stdout == b""
    # the menu start's per-user folder is not created, nor debuglog.txt
    assert list(home.iterdir()) == []


@pytest.mark.skipif(not BIN, reason="T3947_BIN not set")
def test_a_relative_xdg_data_home_is_ignored(tmp_path, headset):
    home = tmp_path / "home"
    home.mkdir()
    env = bare_env(home, XDG_DATA_HOME="rel-data", QT_QPA_PLATFORM="offscreen", T3947_EXTRA_PORTS=headset)
    with open(tmp_path / "stdout.txt", "wb") as out:
        proc = subprocess.Popen([BIN], cwd=home, env=env, stdout=out, stderr=subprocess.STDOUT)
        try:
            user = home / ".local/share/T3947_Headset_Config"
            assert poll(lambda: (user / "debuglog.txt").exists(), START_TIMEOUT_S, 0.05), echo_text(tmp_path)
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(10) == 0
        finally:
            end_process(proc)
    assert sorted(p.name for p in user.iterdir()) == ["debuglog.txt", "internal_upg", "records", "settings"]
    assert not (home / "rel-data").exists()


@pytest.mark.skipif(not BIN, reason="T3947_BIN not set")
def test_device_text_reaches_neither_terminal_nor_log_raw(tmp_path):
    # A headset whose versions hold a screen clear, a bell and a title change sequence.
    repo = os.environ["REPO_ROOT"]
    hostile = "V1\x1b[2J\x07\x1b]0;x\x07"
    proc = subprocess.Popen(
        [sys.executable, "-m", "sim.vheadset", "--device-type", "t3947-PU", "--mcu-ver", hostile,
         "--zek-ver", "Z\r\n1", "--max-seconds", "120"],
        cwd=repo, stdout=subprocess.PIPE, text=True)
    try:
        port = proc.stdout.readline().strip()
        started, alive, rc = run_tool(tmp_path, port, ready="Add a DevCardDialog:")
    finally:
        end_process(proc)
    assert started and alive and rc == 0
    echo = open(tmp_path / "stdout.txt", "rb").read()
    log = open(tmp_path / "debuglog.txt", "rb").read()
    for out in (echo, log):
        assert not [b for b in out if b < 0x20 and b != 0x0A], out[-400:]
        assert b"Dev:t3947-PU,MCU:V1.[2J..]0;x.,HD:HW1.0,ZEK:Z..1" in out, out[-2000:]


@pytest.mark.skipif(not BIN, reason="T3947_BIN not set")
def test_a_link_planted_as_debuglog_is_not_followed(tmp_path, headset):
    victim = tmp_path / "victim.txt"
    victim.write_text("precious\n")
    (tmp_path / "debuglog.txt").symlink_to(victim)
    started, alive, rc = run_tool(tmp_path, headset)
    assert started and alive and rc == 0
    assert victim.read_text() == "precious\n"
    assert (tmp_path / "debuglog.txt").is_symlink()
    lines = echo_text(tmp_path).splitlines()
    told = "debuglog.txt not opened (a symbolic link): the log goes to standard output only"
    assert lines.count(told) == 1, lines[:40]
