"""The real ZP4 binary as a Linux user meets it: ports named by device path, errors that
name their cause, a port no second program can take, sessions that end cleanly on a
signal, logs that survive, and output that scripts can read. Over ptys, against the
virtual radio chip."""

import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from sim.demo_common import copy_for_another_user, runnable_by
from sim.ptydev import PtyDevice

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "zp4_flash"))
from zp4chip import REPO, make_hex  # noqa: E402

ZP4 = os.environ.get("ZP4_BIN", "")
pytestmark = pytest.mark.skipif(not ZP4, reason="ZP4_BIN not set")

TERMINATED = 1006 % 256


def env_with(**extra):
    env = dict(os.environ)
    env.pop("ZP4_COM_DIR", None)
    env.update(extra)
    return env


def run(args, cwd, env=None, timeout=60, program=ZP4, **kw):
    p = subprocess.run([program] + args, cwd=cwd, env=env or env_with(), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=timeout, **kw)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


class Chip:
    """A virtual radio chip (type 5, CFI flash at 0x01000000) on COM<com> of com_dir."""

    def __init__(self, com_dir, com=5, pace=False, extra=(), count=1):
        com_dir.mkdir(parents=True, exist_ok=True)
        self.link = com_dir / ("COM%d" % com)
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "sim.vchip", "--type", "5", "--freq", "0", "--com-dir", str(com_dir),
             "--com", str(com), "--max-seconds", "120", *(["--pace"] if pace else []),
             *(["--count", str(count)] if count > 1 else []), *extra],
            cwd=REPO, env=dict(os.environ, PYTHONPATH=REPO), stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL)
        # One pty path a chip: the COM links are in place.
        self.ptys = [self.proc.stdout.readline().decode().strip() for _ in range(count)]
        self.pty = self.ptys[0]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


@pytest.fixture
def hexfile(tmp_path):
    return make_hex(tmp_path / "fw.hex", {0x01000000: os.urandom(4096)})


class Zp4Run:
    """ZP4 started in the background, its output collected into files."""

    def __init__(self, args, cwd, env):
        self.out_path = Path(cwd) / ("out%d.txt" % id(self))
        self.err_path = Path(cwd) / ("err%d.txt" % id(self))
        self.proc = subprocess.Popen([ZP4] + args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=open(self.out_path, "wb"), stderr=open(self.err_path, "wb"))

    def out(self):
        return self.out_path.read_text("utf-8", "replace")

    def err(self):
        return self.err_path.read_text("utf-8", "replace")

    def wait_for(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            if text in self.out():
                return True
            time.sleep(0.02)
        return text in self.out()

    def finish(self, timeout=60):
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()


def lock_is_free(path):
    """Whether the device's exclusive lock can be taken (nobody holds the port)."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


# --- Port errors name their cause ---------------------------------------------------------

def test_port_errors_name_device_and_reason(tmp_path, hexfile):
    """Missing device, a device another process holds, and a number the system has no
    device for: each names the device and the system's reason after error 3, on standard
    output and the log as well as on standard error."""
    com_dir = tmp_path / "com"
    com_dir.mkdir()
    held = PtyDevice(link=str(com_dir / "COM6"))
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import fcntl, os, sys, time\n"
         "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
         "fcntl.flock(fd, fcntl.LOCK_EX)\nprint('held', flush=True)\ntime.sleep(60)\n", held.path],
        stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"held\n"
        cases = [
            (["/C=%s/ttyNONE" % tmp_path], "Can't open %s/ttyNONE: No such file or directory" % tmp_path),
            (["/C=7"], "Can't open COM7 (%s/COM7): No such file or directory" % com_dir),
            (["/C=6"], "Can't open COM6 (%s/COM6): Device or resource busy, held by process %d (python3)"
             % (com_dir, holder.pid)),
            (["/C=%s/COM6" % com_dir], "Can't open %s/COM6: Device or resource busy, held by process %d"
             % (com_dir, holder.pid)),
        ]
        for port, line in cases:
            rc, out, err = run(["/I=fw.hex", "/T=5", "/F=10", "/DEBUG=1", *port], tmp_path,
                               env=env_with(ZP4_COM_DIR=str(com_dir)))
            assert rc == 3, (port, out)
            assert "\nERROR CODE : 0003  Not able to open serial communication port\n" + line in out, (port, out)
            assert "ERROR CODE : 0003  Not able to open serial communication port\n" + line in err, (port, err)
            assert "TEXT_STRING_PROGRESS_EVENT=" + line in (tmp_path / "Zp4.log").read_text(), port
    finally:
        holder.kill()
        holder.wait()
        held.close()


def test_permission_denied_gives_the_group_advice(tmp_path):
    """As an unprivileged user, a device of group dialout without rights for others: the
    reason and one line of advice (the group, the usermod command, the udev rule)."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run ZP4 as another user (nobody)")
    try:
        import pwd
        nobody = pwd.getpwnam("nobody")
        dialout = __import__("grp").getgrnam("dialout").gr_gid
    except KeyError:
        pytest.skip("no user nobody or no group dialout on this machine")
    work = Path(tempfile.mkdtemp(prefix="zp4perm", dir="/tmp"))
    dev = PtyDevice()
    try:
        os.chmod(work, 0o777)
        (work / "fw.hex").write_text(":0100000000FF\n:00000001FF\n")
        os.chmod(work / "fw.hex", 0o644)
        os.chown(dev.path, 0, dialout)
        os.chmod(dev.path, 0o660)

        def as_nobody():
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)

        # the build tree may lie below a folder nobody cannot enter (a clone in a 0700 home)
        zp4 = copy_for_another_user(ZP4, work / "bin")
        why = runnable_by([], zp4, preexec_fn=as_nobody)
        if why:
            pytest.skip(why)
        rc, out, err = run(["/I=fw.hex", "/T=5", "/F=10", "/C=" + dev.path], work, program=zp4,
                           preexec_fn=as_nobody)
        assert rc == 3, out
        assert "\nCan't open %s: Permission denied\n" % dev.path in out
        # A pty is no USB adapter: the rule would not help, the group does.
        advice = ("%s belongs to group dialout: add your user to group dialout (sudo usermod -aG dialout $USER, "
                  "then log in again); the udev rule 60-t3947-serial.rules covers USB serial adapters (ttyUSB*, "
                  "ttyACM*) only" % dev.path)
        assert "\n" + advice + "\n" in out
        assert advice in err
    finally:
        dev.close()
        shutil.rmtree(work, ignore_errors=True)


def test_a_second_run_on_a_busy_port_names_the_first(tmp_path, hexfile):
    """Two runs in one folder: the second finds the port held by the first ZP4 and says so;
    the first keeps its own log (auto-named with port and milliseconds) and succeeds."""
    big = make_hex(tmp_path / "big.hex", {0x01000000: os.urandom(48 * 1024)})
    chip = Chip(tmp_path / "com", pace=True)
    env = env_with(ZP4_COM_DIR=str(tmp_path / "com"))
    try:
        first = Zp4Run(["/C=5", "/T=5", "/F=10", "/B=115200", "/I=" + big.name, "/DEBUG=2"], tmp_path, env)
        assert first.wait_for("BEGIN PROGRAMMING"), first.out()
        rc, out, err = run(["/C=5", "/T=5", "/F=10", "/I=fw.hex", "/DEBUG=2"], tmp_path, env=env)
        assert rc == 3, out
        assert "Device or resource busy, held by process %d (ZP4)" % first.proc.pid in out
        assert first.finish() == 0, first.out()
    finally:
        chip.stop()
    logs = sorted(tmp_path.glob("ZP4_*.log"))
    assert len(logs) == 2, logs
    for log in logs:
        # The documented name, or with milliseconds and port when a run of that second has it.
        assert re.fullmatch(r"ZP4_\d{6}_\d{4}_\d\d(_\d{3}_COM5)?\.log", log.name), log.name
    texts = [log.read_text() for log in logs]
    assert sum("ERROR CODE : 0000" in t or "ErrorCode=00000000" in t for t in texts) == 1
    assert sum("ErrorCode=00000003" in t for t in texts) == 1


def test_two_concurrent_runs_in_one_folder_keep_two_logs(tmp_path, hexfile):
    """Two ports at the same time: an auto-named log and one named with /LOG= (a path with a
    blank), each complete and its own."""
    (tmp_path / "sub dir").mkdir()
    chips = Chip(tmp_path / "com", count=2)
    env = env_with(ZP4_COM_DIR=str(tmp_path / "com"))
    try:
        runs = [Zp4Run(["/C=5", "/T=5", "/F=10", "/B=115200", "/I=fw.hex", "/DEBUG=2"], tmp_path, env),
                Zp4Run(["/C=6", "/T=5", "/F=10", "/B=115200", "/I=fw.hex", "/DEBUG=1", "/LOG=sub dir/b.log"],
                       tmp_path, env)]
        assert [r.finish() for r in runs] == [0, 0], [r.out() for r in runs]
    finally:
        chips.stop()
    auto = list(tmp_path.glob("ZP4_*.log"))
    assert len(auto) == 1 and not (tmp_path / "Zp4.log").exists()
    for log, port in ((auto[0], 5), (tmp_path / "sub dir" / "b.log", 6)):
        text = log.read_text()
        assert "OpenSIO(PortNumber=%d,Baudrate=9600)" % port in text, log
        assert "ErrorCode=00000000)" in text and text.endswith("Event=THREAD_END_EVENT)"), log


# --- Ending a session cleanly -------------------------------------------------------------

@pytest.mark.parametrize("sig, line", [
    (signal.SIGINT, "Terminated by user (SIGINT)"),
    (signal.SIGTERM, "Terminated by signal SIGTERM"),
])
def test_signal_mid_programming_ends_the_session_cleanly(tmp_path, sig, line):
    big = make_hex(tmp_path / "big.hex", {0x01000000: os.urandom(64 * 1024)})
    chip = Chip(tmp_path / "com", pace=True)
    try:
        run_ = Zp4Run(["/C=5", "/T=5", "/F=10", "/B=115200", "/I=big.hex", "/DEBUG=1"], tmp_path,
                      env_with(ZP4_COM_DIR=str(tmp_path / "com")))
        assert run_.wait_for("PROGRESS : "), run_.out()
        run_.proc.send_signal(sig)
        rc = run_.finish(timeout=30)
        out = run_.out()
        assert rc == TERMINATED, out
        assert ("\n%s\nERROR CODE : 1006  Terminated by user\nTHREAD END\nTime :" % line) in out
        assert line in run_.err()
        log = (tmp_path / "Zp4.log").read_text()
        assert "TEXT_STRING_PROGRESS_EVENT=%s)" % line in log
        assert "ErrorCode=000003EE)" in log
        assert log.rstrip("\n").splitlines()[-1].endswith("Event=THREAD_END_EVENT)")
        assert "SIOClosed()" in log
        assert lock_is_free(chip.pty)  # the port was closed
    finally:
        chip.stop()


def test_signal_stops_every_port_of_a_station(tmp_path):
    make_hex(tmp_path / "big.hex", {0x01000000: os.urandom(48 * 1024)})
    chips = Chip(tmp_path / "com", pace=True, count=2)
    try:
        run_ = Zp4Run(["/C=5,6", "/T=5", "/F=10", "/B=115200", "/I=big.hex", "/DEBUG=1", "/JSON=run.jsonl"],
                      tmp_path, env_with(ZP4_COM_DIR=str(tmp_path / "com")))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not all(
                (tmp_path / log).exists() and "PROGRAMMING_PROGRSS_EVENT" in (tmp_path / log).read_text()
                for log in ("Zp4_COM5.log", "Zp4_COM6.log")):
            time.sleep(0.05)
        run_.proc.send_signal(signal.SIGINT)
        rc = run_.finish(timeout=30)
        assert rc == TERMINATED, run_.out()
        for log in ("Zp4_COM5.log", "Zp4_COM6.log"):
            text = (tmp_path / log).read_text()
            assert "TEXT_STRING_PROGRESS_EVENT=Terminated by user (SIGINT))" in text, log
            assert text.rstrip("\n").endswith("Event=THREAD_END_EVENT)"), log
        assert all(lock_is_free(pty) for pty in chips.ptys)
        # 1006 has its text everywhere a code is shown: summary, JSON RESULT and SUMMARY.
        out = run_.out()
        for port in ("COM5", "COM6"):
            assert re.search(r"\n%s +1006 .*  1006  Terminated by user\n" % port, out), out
        lines = [json.loads(line) for line in (tmp_path / "run.jsonl").read_text().splitlines()]
        assert {x["text"] for x in lines if x["event"] == "RESULT"} == {"Terminated by user"}
        assert [row["text"] for row in lines[-1]["ports"]] == ["Terminated by user"] * 2
    finally:
        chips.stop()


# --- Output for scripts -------------------------------------------------------------------

def test_piped_output_is_one_record_a_line(tmp_path, hexfile):
    chip = Chip(tmp_path / "com")
    try:
        rc, out, err = run(["/C=5", "/T=5", "/F=10", "/B=115200", "/I=fw.hex"], tmp_path,
                           env=env_with(ZP4_COM_DIR=str(tmp_path / "com")))
    finally:
        chip.stop()
    assert rc == 0, out
    assert "\r" not in out
    body = out[out.index("THREAD BEGIN"):]
    assert body.endswith("\nTime :%s Sec\n" % re.search(r"Time :(\d+) Sec", body).group(1))
    lines = body.split("\n")
    progress = [l for l in lines if l.startswith("PROGRESS : ")]
    assert progress and all(re.fullmatch(r"PROGRESS : [0-9A-F]{8},[0-9A-F]{8},[0-9A-F]{8} \(\d{3}\)", l)
                            for l in progress), progress
    assert "ERROR CODE : 0000  Success" in lines
    assert "" not in lines[:-1]  # no empty line between the records
    assert err == ""  # a run that succeeds says nothing on standard error


# --- HEX files are checked whole before the target is touched ------------------------------

def test_bad_hex_names_line_and_reason_and_leaves_the_chip_in_its_boot_rom(tmp_path, hexfile):
    lines = hexfile.read_text().splitlines()
    record = lines[49]
    checksum = int(record[-2:], 16)
    lines[49] = record[:-2] + "%02X" % ((checksum + 1) & 0xFF)
    (tmp_path / "bad.hex").write_text("\n".join(lines) + "\n")
    chip = Chip(tmp_path / "com")
    env = env_with(ZP4_COM_DIR=str(tmp_path / "com"))
    try:
        rc, out, err = run(["/C=5", "/T=5", "/F=10", "/I=bad.hex", "/DEBUG=1"], tmp_path, env=env)
        line = "bad.hex line 50: checksum 0x%02X, expected 0x%02X" % ((checksum + 1) & 0xFF, checksum)
        assert rc == 28, out
        assert "\nERROR CODE : 0028  Reading Intel-hex file size error\n%s\n" % line in out
        assert line in err
        assert "BEGIN DOWNLOAD FLASHLOADER" not in out
        # The chip never left its boot ROM: the next run programs it as it stands.
        rc, out, _ = run(["/C=5", "/T=5", "/F=10", "/I=fw.hex"], tmp_path, env=env)
        assert rc == 0, out
    finally:
        chip.stop()


# --- Paths and device paths ---------------------------------------------------------------

def test_path_forms_reach_the_chip(tmp_path, hexfile):
    """Absolute and relative HEX paths, a name with a blank, a read-back into a folder, and
    the port as a device path: the COM link, a by-id style chain of links, a relative path."""
    work = tmp_path / "work"
    (work / "out").mkdir(parents=True)
    shutil.copy(hexfile, tmp_path / "my fw.hex")
    byid = tmp_path / "serial" / "by-id"
    byid.mkdir(parents=True)
    (byid / "usb-Bench_Adapter_A1-if00-port0").symlink_to("../../com/COM5")
    chip = Chip(tmp_path / "com")
    try:
        cases = [
            (["/C=5", "/I=%s" % hexfile], "COM5"),
            (["/C=5", "/I=../my fw.hex"], "COM5"),
            (["/C=%s" % chip.link, "/I=../fw.hex"], str(chip.link)),
            (["/C=%s/usb-Bench_Adapter_A1-if00-port0" % byid, "/I=./../fw.hex"],
             "%s/usb-Bench_Adapter_A1-if00-port0" % byid),
            (["/C=../com/COM5", "/READ=(out/back.bin,01000000,1000)"], "../com/COM5"),
        ]
        for args, label in cases:
            rc, out, err = run(["/T=5", "/F=10", "/B=115200", "/DEBUG=1", *args], work,
                               env=env_with(ZP4_COM_DIR=str(tmp_path / "com")))
            assert rc == 0, (args, out, err)
            log = (work / "Zp4.log").read_text()
            assert "\n[" in log and ("] Port %s opened: %s" % (label, chip.pty)) in log, (args, log)
            if label != "COM5":
                assert "OpenSIO(PortName=%s,Baudrate=9600)" % label in log
    finally:
        chip.stop()
    assert (work / "out" / "back.bin").read_bytes() == (tmp_path / "fw.part0.bin").read_bytes()


def test_help_options_print_the_help(tmp_path):
    for arg in ["--help", "-h", "/?"]:
        rc, out, _ = run([arg], tmp_path)
        assert rc == 0, arg
        assert "\n# Syntax: " in out and "ZP4_COM_DIR" in out, arg
        assert not (tmp_path / "Zp4.log").exists()


@pytest.mark.parametrize("args, code, line", [
    (["/C=x", "/I=fw.hex"], 1001, "### Error in paramter /C=?? ###"),
    (["/C=0", "/T=5", "/I=fw.hex"], 3, "Can't open COM0: COM port numbers are 1 to 254"),
    (["/I=fw.hex"], 1002, "Open serial port error: /C=<comport> is not defined"),
    (["/C=1", "/I=nothere.hex"], 1001, "### nothere.hex: No such file or directory ###"),
])
def test_argument_errors_also_go_to_standard_error(tmp_path, hexfile, args, code, line):
    rc, out, err = run(args, tmp_path)
    assert rc == code % 256
    assert line + "\n" in err
    assert "+---" not in err  # the banner stays on standard output


def test_inputs_that_never_end_are_refused_at_once(tmp_path):
    os.mkfifo(tmp_path / "f.hex")
    (tmp_path / "o.cfg").symlink_to("/dev/zero")
    for args, line in ((["/C=1", "/I=f.hex"], "### f.hex: not a regular file ###"),
                       (["/C=1", "/VERIFY=f.hex"], "### f.hex: not a regular file ###"),
                       (["@o.cfg"], "### o.cfg: not a regular file ###")):
        rc, out, err = run(args, tmp_path, timeout=10)
        assert rc == 1001 % 256, (args, out)
        assert "\n" + line in out and line in err, (args, out)


@pytest.mark.parametrize("freq, chip_args, code, hint", [
    (["/F=10"], ["--no-stx"], 15, "The target did not answer: check its boot pins (UART boot mode), the wiring "
                                  "(TX and RX, ground), its power, and that /C= names the port it is on"),
    ([], ["--no-stx"], 42, "No boot byte at any crystal's rate: check the boot pins, the wiring, the power and "
                           "the port; /F=<MHz> gives the crystal and skips this detection"),
])
def test_a_silent_target_gets_its_likely_causes(tmp_path, hexfile, freq, chip_args, code, hint):
    chip = Chip(tmp_path / "com", extra=chip_args)
    try:
        rc, out, err = run(["/C=5", "/T=5", "/I=fw.hex", *freq], tmp_path,
                           env=env_with(ZP4_COM_DIR=str(tmp_path / "com")))
    finally:
        chip.stop()
    assert rc == code, out
    assert "\nERROR CODE : %04d" % code in out and "\n" + hint + "\n" in out
    assert hint in err


def test_a_killed_run_leaves_its_log_up_to_its_last_line(tmp_path):
    make_hex(tmp_path / "big.hex", {0x01000000: os.urandom(64 * 1024)})
    chip = Chip(tmp_path / "com", pace=True)
    try:
        run_ = Zp4Run(["/C=5", "/T=5", "/F=10", "/B=115200", "/I=big.hex", "/DEBUG=1"], tmp_path,
                      env_with(ZP4_COM_DIR=str(tmp_path / "com")))
        assert run_.wait_for("PROGRESS : "), run_.out()
        time.sleep(0.5)
        run_.proc.kill()
        run_.finish()
    finally:
        chip.stop()
    shown = run_.out().count("PROGRESS : ")
    logged = (tmp_path / "Zp4.log").read_text().count("Event=PROGRAMMING_PROGRSS_EVENT")
    # The console prints a record just before its log line is written.
    assert logged >= shown - 1 > 0, (shown, logged)
