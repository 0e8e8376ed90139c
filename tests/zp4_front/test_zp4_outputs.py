"""The real ZP4 binary and the files and streams it writes: logs and JSON lines that never
go through a planted link nor over an input, streams whose reader went away or whose disk is
full, each failure line once, JSON lines that end every run, help and version, input names
written for Windows. Over ptys, against the virtual radio chip."""

import json
import os
import resource
import signal
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "zp4_flash"))
from test_zp4_posix import Chip, env_with, run  # noqa: E402
from zp4chip import make_hex  # noqa: E402

ZP4 = os.environ.get("ZP4_BIN", "")
pytestmark = pytest.mark.skipif(not ZP4, reason="ZP4_BIN not set")

IMAGE = 0x01000000  # type 5: CFI flash


@pytest.fixture
def work(tmp_path):
    """A folder with fw.hex and an empty COM folder (every port fails to open, with 3)."""
    make_hex(tmp_path / "fw.hex", {IMAGE: os.urandom(4096)})
    (tmp_path / "nocom").mkdir()
    return tmp_path


def no_port_env(work):
    return env_with(ZP4_COM_DIR=str(work / "nocom"))


def umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


# --- Output files and planted links -------------------------------------------------------

LINK_ROWS = [
    # (what, extra options, the name the run would write, code)
    ("the default log", ["/C=5", "/DEBUG=1"], "Zp4.log", 3),
    ("a log named by /LOG=", ["/C=5", "/DEBUG=1", "/LOG=run.log"], "run.log", 3),
    ("a station's per-port log", ["/C=5,6", "/DEBUG=1"], "Zp4_COM6.log", 3),
    ("the JSON lines", ["/C=5", "/JSON=run.jsonl"], "run.jsonl", 1001),
]


@pytest.mark.parametrize("what, extra, name, code", LINK_ROWS, ids=[r[0] for r in LINK_ROWS])
def test_an_output_file_is_never_written_through_a_planted_link(work, what, extra, name, code):
    victim = work / "victim"
    victim.write_text("precious")
    (work / name).symlink_to(victim)
    rc, out, err = run(["/I=fw.hex", "/T=5", "/F=10", *extra], work, env=no_port_env(work))
    assert rc == code % 256, out
    assert victim.read_text() == "precious" and (work / name).is_symlink()
    # The refusal names the file, on the console (one port: also on standard error).
    assert name in out and "a symbolic link" in out, out
    if "/C=5,6" not in extra:
        assert name in err and "a symbolic link" in err, err


def test_a_fifo_in_the_log_s_place_is_refused_at_once(work):
    os.mkfifo(work / "Zp4.log")
    rc, out, _ = run(["/I=fw.hex", "/T=5", "/C=5", "/DEBUG=1"], work, env=no_port_env(work), timeout=10)
    assert rc == 3
    assert "### Log file Zp4.log refused (not a regular file): the session runs without its log ###" in out


def test_logs_are_created_with_the_usual_permissions_once_the_port_is_open(work):
    """A run without /DEBUG makes its empty log when the port has opened, a /DEBUG run its log
    at the header; both as the umask says, like any file a program creates."""
    chip = Chip(work / "com")
    env = env_with(ZP4_COM_DIR=str(work / "com"))
    try:
        rc, out, _ = run(["/I=fw.hex", "/T=5", "/F=10", "/C=5", "/B=115200", "/LOG=quiet.log"], work, env=env)
        assert rc == 0, out
    finally:
        chip.stop()
    assert (work / "quiet.log").read_text() == ""
    rc, _, _ = run(["/I=fw.hex", "/T=5", "/C=5", "/DEBUG=1"], work, env=no_port_env(work))
    assert rc == 3
    for name in ("quiet.log", "Zp4.log"):
        assert (work / name).stat().st_mode & 0o777 == 0o666 & ~umask(), name


# --- An output named like an input --------------------------------------------------------

SAME_FILE_ROWS = [
    ("log on the HEX file", ["/I=fw.hex", "/LOG=fw.hex", "/DEBUG=1"], "fw.hex (the log)"),
    ("JSON lines on the HEX file", ["/I=fw.hex", "/JSON=fw.hex"], "fw.hex (the JSON lines)"),
    ("read-back on the verify file", ["/VERIFY=fw.hex", "/READ=(fw.hex,01000000,10)"], "(the read-back file)"),
    ("the same file by another name", ["/I=fw.hex", "/LOG=sub/../fw.hex"], "sub/../fw.hex (the log)"),
    ("a hard link of the HEX file", ["/I=fw.hex", "/LOG=hard.log"], "hard.log (the log)"),
    ("log on the option file", ["@opts.cfg", "/LOG=opts.cfg"], "opts.cfg (the log)"),
    ("a station's per-port log on the HEX file", ["/I=fw_COM6.hex", "/C=5,6", "/LOG=fw.hex"],
     "fw_COM6.hex (the log)"),
]


@pytest.mark.parametrize("what, args, named", SAME_FILE_ROWS, ids=[r[0] for r in SAME_FILE_ROWS])
def test_an_output_naming_an_input_is_refused_before_anything_runs(work, what, args, named):
    (work / "sub").mkdir()
    os.link(work / "fw.hex", work / "hard.log")
    (work / "fw_COM6.hex").write_bytes((work / "fw.hex").read_bytes())
    (work / "opts.cfg").write_text("/I=fw.hex\n")
    before = {p.name: p.read_bytes() for p in work.iterdir() if p.is_file()}
    rc, out, err = run(["/T=5", "/C=5", *args], work, env=no_port_env(work))
    assert rc == 1001 % 256, out
    assert named in out and "is the input file" in out and "refused" in err, out
    assert "THREAD BEGIN" not in out
    assert {p.name: p.read_bytes() for p in work.iterdir() if p.is_file()} == before


# --- Streams whose reader went away, files that cannot be written -------------------------

@pytest.mark.parametrize("json_out", [True, False], ids=["JSON lines on stdout", "console on stdout"])
def test_a_closed_output_pipe_stops_that_stream_only(work, json_out):
    """The reader of standard output goes away early (| head -c 300): the sessions still finish,
    program their chips, write their logs and end with their code."""
    chips = Chip(work / "com", count=2, extra=["--dump-flash", str(work / "flash.bin")])
    env = env_with(ZP4_COM_DIR=str(work / "com"))
    args = ["/I=fw.hex", "/T=5", "/F=10", "/C=5,6", "/B=115200", "/DEBUG=1", "/PARALLELBOOT=1"]
    proc = subprocess.Popen([ZP4, *args, *(["/JSON=-"] if json_out else [])], cwd=work, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        head = proc.stdout.read(300)
        proc.stdout.close()
        _, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        chips.stop()
    assert len(head) == 300
    assert proc.returncode == 0, err.decode()
    image = (work / "fw.part0.bin").read_bytes()
    for port in (5, 6):
        log = (work / f"Zp4_COM{port}.log").read_text()
        assert "ErrorCode=00000000)" in log and log.endswith("Event=THREAD_END_EVENT)")
        assert (work / f"flash_COM{port}.bin").read_bytes()[:len(image)] == image


def limited_file_size(limit):
    def apply():
        # A file may not grow beyond limit: its writes fail (EFBIG) instead of the signal.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


@pytest.mark.parametrize("extra, failure", [
    (["/DEBUG=1"], "Writing the log Zp4.log failed: File too large"),
    (["/JSON=run.jsonl"], "Writing the JSON lines to run.jsonl failed: File too large; the record is incomplete"),
], ids=["log", "JSON lines"])
def test_an_output_that_could_not_be_written_fails_the_run(work, extra, failure):
    """A full disk (here: a file size limit) cuts the log or the JSON lines: the chip is
    programmed, but the run says so on standard error and ends with 8, not 0."""
    chip = Chip(work / "com")
    env = env_with(ZP4_COM_DIR=str(work / "com"))
    try:
        rc, out, err = run(["/I=fw.hex", "/T=5", "/F=10", "/C=5", "/B=115200", *extra], work, env=env,
                           preexec_fn=limited_file_size(2048))
    finally:
        chip.stop()
    assert rc == 8, out
    assert failure in err and failure in out, err
    if extra[0] == "/DEBUG=1":
        assert "ERROR CODE : 0008  Attempt to rewrite log file failed" in out
    else:
        assert "ERROR CODE : 0000  Success" in out  # the session itself passed


# --- Each failure line once ---------------------------------------------------------------

FAILURES = [
    (["/C=x", "/I=fw.hex"], 1001, ["### Error in paramter /C=?? ###", "### (355) Wrong parameters on commandline ###"]),
    (["/C=7", "/T=5", "/I=fw.hex"], 3, ["ERROR CODE : 0003  Not able to open serial communication port",
                                        "Can't open COM7 ("]),
    (["/I=fw.hex"], 1002, ["/c=<comport> is not defined"]),
]


@pytest.mark.parametrize("args, code, lines", FAILURES, ids=["argument error", "port error", "no port"])
@pytest.mark.parametrize("where", ["terminal", "file"])
def test_on_one_terminal_or_file_each_failure_line_shows_once(work, args, code, lines, where):
    """stdout and stderr on one terminal, or `>log 2>&1`: every line once, and the output ends
    with a line feed so the shell's prompt starts on a line of its own."""
    if where == "terminal":
        import pty
        master, slave = pty.openpty()
        proc = subprocess.Popen([ZP4, *args], cwd=work, env=no_port_env(work), stdin=subprocess.DEVNULL,
                                stdout=slave, stderr=slave)
        os.close(slave)
        data = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            data += chunk
        os.close(master)
        rc = proc.wait(30)
        text = data.decode().replace("\r\n", "\n")
    else:
        with open(work / "both.txt", "wb") as both:
            rc = subprocess.run([ZP4, *args], cwd=work, env=no_port_env(work), stdin=subprocess.DEVNULL,
                                stdout=both, stderr=both, timeout=30).returncode
        text = (work / "both.txt").read_text()
    assert rc == code % 256, text
    for line in lines:
        assert text.count(line) == 1, (line, text)
    assert text.endswith("\n"), repr(text[-80:])


# --- JSON lines end every run -------------------------------------------------------------

ARGUMENT_STAGE_ROWS = [
    ("bad option before", ["/JSON=-", "/C=x", "/I=fw.hex"], 1001, "Error in arguments",
     "### Error in paramter /C=?? ###"),
    ("bad option after", ["/C=x", "/I=fw.hex", "/JSON=-"], 1001, "Error in arguments",
     "### Error in paramter /C=?? ###"),
    ("missing HEX file", ["/JSON=-", "/C=5", "/I=missing.hex"], 1001, "Error in arguments",
     "### Can't open file: missing.hex ###"),
    ("no port", ["/JSON=-", "/I=fw.hex"], 1002, "COM port undefined /C=??", "/C=<comport> is not defined"),
    ("no input file", ["/JSON=-", "/C=5"], 1003, "Input file missing /I=??", "no /I=, /VERIFY=, /READ= or /DUMP="),
    ("RTS boot control without a port", ["/JSON=-", "/C=5", "/I=fw.hex", "/RtsBootCtrl=1"], 1004,
     "Can't open serial COM port", "RTS boot control could not open the COM port"),
]


@pytest.mark.parametrize("what, args, code, text, cause", ARGUMENT_STAGE_ROWS,
                         ids=[r[0] for r in ARGUMENT_STAGE_ROWS])
def test_json_to_stdout_holds_only_json_and_ends_with_result_and_summary(work, what, args, code, text, cause):
    rc, out, err = run(args, work, env=no_port_env(work))
    assert rc == code % 256
    lines = [json.loads(line) for line in out.splitlines()]  # nothing else on standard output
    assert [line["event"] for line in lines] == ["RESULT", "SUMMARY"], out
    result, summary = lines
    assert (result["code"], result["text"]) == (code, text) and cause in result["cause"]
    assert (summary["exit_code"], summary["ports"], summary["passed"]) == (code, [], 0)
    assert err.startswith("\n+---")  # the banner and the messages: standard error
    if code == 1001:
        assert cause in err


def test_a_json_file_of_a_run_that_stops_at_the_argument_stage_ends_with_result_and_summary(work):
    rc, out, _ = run(["/JSON=run.jsonl", "/I=fw.hex"], work, env=no_port_env(work))
    assert rc == 1002 % 256
    lines = [json.loads(line) for line in (work / "run.jsonl").read_text().splitlines()]
    assert [(x["event"], x.get("code", x.get("exit_code"))) for x in lines] == [("RESULT", 1002), ("SUMMARY", 1002)]


# --- Help, version, input names -----------------------------------------------------------

def test_help_and_version_answer_on_standard_output_with_0(work):
    rc, out, err = run(["--help"], work)
    assert rc == 0 and "\n# Syntax: " in out and out.endswith("\n") and err == ""
    rc, out, err = run(["--version"], work)
    assert rc == 0 and err == ""
    line, = out.splitlines()
    assert line.startswith("ZP4 2.67 (T3947 ") and line.endswith("; target code placeholders, not for real chips)"), line
    rc, out, _ = run([], work)
    assert rc == 1000 % 256 and "\n# Syntax: " in out  # no argument: as documented


def test_input_names_written_for_windows_find_the_file_in_another_case(work):
    (work / "opts.cfg").write_text("/I=FW.HEX\n/T=5\n")
    rc, out, _ = run(["@OPTS.CFG", "/C=5", "/DEBUG=1"], work, env=no_port_env(work))
    assert rc == 3, out  # the files were found: the run went on to the port
    log = (work / "Zp4.log").read_text()
    assert "Input file OPTS.CFG not found, using opts.cfg (the same name in another case)" in log
    assert "Input file FW.HEX not found, using fw.hex (the same name in another case)" in log
    assert "\n IntelHexFileName.........: fw.hex " in log


@pytest.mark.parametrize("ram, flash, line", [
    ([], "cfi", "Programming the flash (FlashMemoryIsRAM=0)"),
    (["/RAM=1"], "cfi", "Programming the flash (FlashMemoryIsRAM=0)"),
    (["/RAM=0"], "ram@0x01000000:0x10000", "Programming the RAM (FlashMemoryIsRAM=1: /RAM= other than 1)"),
], ids=["no /RAM", "/RAM=1", "/RAM=0"])
def test_the_log_names_the_memory_a_run_programs(work, ram, flash, line):
    chip = Chip(work / "com", extra=["--flash", flash])
    try:
        rc, out, _ = run(["/I=fw.hex", "/T=5", "/F=10", "/C=5", "/B=115200", "/DEBUG=1", *ram], work,
                         env=env_with(ZP4_COM_DIR=str(work / "com")))
    finally:
        chip.stop()
    assert rc == 0, out
    assert "] " + line + "\n" in (work / "Zp4.log").read_text()
