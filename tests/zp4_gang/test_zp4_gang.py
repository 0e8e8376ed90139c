"""The real ZP4 binary programs a station of virtual chips (sim.vchip --count) from one
command: a session per port, per-port logs, the summary and exit code, the boot lock seen in
the chips' recordings, and the JSON lines checked against what the chips received."""

import json
import os
import pty
import random
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

ZP4 = os.environ.get("ZP4_BIN", "")
REPO = os.environ.get("REPO_ROOT", str(Path(__file__).resolve().parents[2]))
pytestmark = pytest.mark.skipif(not ZP4, reason="ZP4_BIN not set")

QSPI_BASE = 0x60000000  # type 12: DA14195 with its QSPI flash
IMAGE_BYTES = 0x9000


class Station:
    """count chips of type 12 on COM<first>.. in one sim.vchip call, each recorded and dumped."""

    def __init__(self, workdir, count, first=3, chip_args=()):
        self.dir = Path(workdir)
        self.com = self.dir / "com"
        self.com.mkdir(parents=True, exist_ok=True)
        self.ports = list(range(first, first + count))
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "sim.vchip", "--type", "12", "--freq", "0", "--count", str(count),
             "--com-dir", str(self.com), "--com", str(first), "--record", str(self.dir / "rec.jsonl"),
             "--dump-flash", str(self.dir / "flash.bin"), "--max-seconds", "300", *chip_args],
            cwd=REPO, env=dict(os.environ, PYTHONPATH=REPO), stdout=subprocess.PIPE, text=True)
        for _ in self.ports:
            self.proc.stdout.readline()  # one pty path per chip: the links are in place

    def zp4(self, *args, timeout=120):
        return subprocess.run([ZP4, *args], cwd=self.dir, env=dict(os.environ, ZP4_COM_DIR=str(self.com)),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(30)

    def records(self, port):
        path = self.dir / f"rec_COM{port}.jsonl"
        return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]

    def flash(self, port):
        return (self.dir / f"flash_COM{port}.bin").read_bytes()


@pytest.fixture
def station(tmp_path):
    made = []

    def make(count, **kw):
        s = Station(tmp_path, count, **kw)
        made.append(s)
        return s

    yield make
    for s in made:
        if s.proc.poll() is None:
            s.proc.kill()
            s.proc.wait()


def write_image(workdir):
    data = random.Random(16).randbytes(IMAGE_BYTES)
    raw = Path(workdir) / "img.bin"
    raw.write_bytes(data)
    subprocess.run(["objcopy", "-I", "binary", "-O", "ihex", "--change-addresses", hex(QSPI_BASE), str(raw),
                    str(Path(workdir) / "img.hex")], check=True)
    return data


def zp4_args(ports, *more):
    return [f"/C={','.join(str(p) for p in ports)}", "/T=12", "/F=10", "/B=115200", "/I=img.hex", "/DEBUG=1",
            *more]


def json_lines(path):
    return [json.loads(line) for line in Path(path).read_text().splitlines()]


def summary_rows(console):
    """{port: (code, bytes written)} from the summary table."""
    rows = re.findall(r"\n(COM\d+) +(\d+) +[\d.]+ +(\d+)  \d{4}  ", console)
    return {int(port[3:]): (int(code), int(written)) for port, code, written in rows}


def download_span(records):
    """(first SOH handshake, flash loader start) of a chip, on the machine's monotonic clock."""
    soh = next(r["t"] for r in records if r["event"] == "boot_soh")
    up = next(r["t"] for r in records if r["event"] in ("pre_image", "loader_start") and r["t"] >= soh)
    return soh, up


def test_four_chips_are_programmed_at_once_and_the_json_lines_match_their_recordings(station, tmp_path):
    image = write_image(tmp_path)
    s = station(4)
    p = s.zp4(*zp4_args(s.ports, "/JSON=run.jsonl"))
    s.stop()
    out = p.stdout.decode()
    assert p.returncode == 0, out
    assert summary_rows(out) == {port: (0, IMAGE_BYTES) for port in s.ports}
    assert "PASSED 4  FAILED 0" in out
    lines = json_lines(tmp_path / "run.jsonl")
    assert all(line["v"] == 1 and isinstance(line["t_ms"], int) for line in lines)
    for port in s.ports:
        label = f"COM{port}"
        # Every chip holds the image; every port has its own log and its console lines.
        assert s.flash(port)[:IMAGE_BYTES] == image
        log = (tmp_path / f"Zp4_{label}.log").read_text()
        assert f"Comport..................: {port} " in log and "ErrorCode=00000000" in log
        assert f"\n{label}: ERROR CODE : 0000  Success" in out
        mine = [line for line in lines if line.get("port") == label]
        # The PROGRAM progress follows the chip's PROG_FLASH_REQ mails one by one (each is
        # reported as it goes out, with an address inside its chunk), then the end.
        prog = [r for r in s.records(port) if r["event"] == "rx" and r["name"].strip() == "PROG_FLASH_REQ"]
        progress = [line for line in mine if line["event"] == "PROGRESS" and line["phase"] == "PROGRAM"]
        assert len(progress) == len(prog) + 1
        for line, mail in zip(progress, prog):
            assert mail["addr"] < line["current"] <= mail["addr"] + 2 * mail["count"]
            assert line["current_hex"] == f"0x{line['current']:08X}"
        assert progress[-1]["current"] == QSPI_BASE + IMAGE_BYTES and progress[-1]["percent"] == 100
        assert progress[0]["start_hex"] == "0x60000000" and progress[0]["size"] == IMAGE_BYTES
        crc = next(line for line in mine if line["event"] == "CRC32_RESULT")
        chip_crc = next(r for r in s.records(port) if r["event"] == "tx" and r["name"].strip() == "CALC_CRC32_CFM")
        assert crc["target_crc"] == chip_crc["crc32"] == crc["file_crc"]
        device = next(line for line in mine if line["event"] == "DEVICE")
        assert device["chip"] == "195" and device["target_name"] == "DA14195QSPI_FLASH_BMC"
        assert (device["flash_manufacturer_id"], device["flash_device_id"]) == (0xC8, 0x4015)
        assert device["flash_size"] == 0x100000
        result = next(line for line in mine if line["event"] == "RESULT")
        assert (result["code"], result["text"]) == (0, "Success")
        assert [line["event"] for line in mine][0] == "THREAD_BEGIN" and mine[-1]["event"] == "THREAD_END"
    summary = lines[-1]
    assert summary["event"] == "SUMMARY" and (summary["passed"], summary["failed"], summary["exit_code"]) == (4, 0, 0)
    assert [row["port"] for row in summary["ports"]] == [f"COM{p}" for p in s.ports]
    assert all(row["bytes_written"] == IMAGE_BYTES for row in summary["ports"])


# Per row: what goes wrong on which chip, the code each port ends with, the exit code (the
# first failing port in the order of the list).
BAD_PORT_ROWS = [
    ("a port that does not open", [], 5, {3: 0, 4: 0, 5: 3, 6: 0}, 3),
    ("a chip that hangs up mid-programming", ["--fault-on", "5:mail-fault=PROG_FLASH_REQ:hangup,after=8"], None,
     {3: 0, 4: 0, 5: 4, 6: 0}, 4),
    ("the first failing port sets the exit code", ["--fault-on", "4:no-stx", "--fault-on",
                                                    "6:mail-fault=PROG_FLASH_REQ:hangup,after=2"], None,
     {3: 0, 4: 15, 5: 0, 6: 4}, 15),
]


@pytest.mark.parametrize("what, chip_args, unplugged, codes, exit_code", BAD_PORT_ROWS, ids=[r[0] for r in BAD_PORT_ROWS])
def test_a_bad_port_fails_alone(station, tmp_path, what, chip_args, unplugged, codes, exit_code):
    image = write_image(tmp_path)
    s = station(4, chip_args=chip_args)
    if unplugged:
        (s.com / f"COM{unplugged}").unlink()
    p = s.zp4(*zp4_args(s.ports, "/JSON=run.jsonl", "/PARALLELBOOT=1"))
    s.stop()
    out = p.stdout.decode()
    assert p.returncode == exit_code, out
    assert {port: code for port, (code, _) in summary_rows(out).items()} == codes
    summary = json_lines(tmp_path / "run.jsonl")[-1]
    assert {int(r["port"][3:]): r["code"] for r in summary["ports"]} == codes
    assert (summary["passed"], summary["exit_code"]) == (list(codes.values()).count(0), exit_code)
    for row in summary["ports"]:
        port = int(row["port"][3:])
        if codes[port] == 0:
            assert s.flash(port)[:IMAGE_BYTES] == image
        elif codes[port] == 4:
            # A line that went dead ends its port at once, without the mail time-outs.
            assert row["elapsed_ms"] < 5000
            assert 0 < row["bytes_written"] < IMAGE_BYTES


@pytest.mark.parametrize("parallel", [False, True], ids=["boot lock", "parallel boot"])
def test_boot_lock_serialises_the_downloads_unless_parallel_boot(station, tmp_path, parallel):
    write_image(tmp_path)
    s = station(4)
    p = s.zp4(*zp4_args(s.ports, *(["/PARALLELBOOT=1"] if parallel else [])))
    s.stop()
    out = p.stdout.decode()
    assert p.returncode == 0, out
    # With the lock one line at the start says what it costs and how to avoid it.
    line = ("\n### 4 ports share the boot lock: their target code downloads run one at a time (about 2.3 s "
            "each, the other ports wait); /PARALLELBOOT=1 runs them side by side ###\n")
    assert (line in out) == (not parallel), out
    if not parallel:
        assert out.index(line) < out.index("THREAD BEGIN")
    spans = sorted(download_span(s.records(port)) for port in s.ports)
    overlaps = [a for a, b in zip(spans, spans[1:]) if b[0] < a[1]]
    if parallel:
        assert overlaps, spans  # the downloads ran side by side
    else:
        assert not overlaps, spans  # one download at a time


def normalised(text):
    text = re.sub(r"\[\d{6} \(\d{5}\)\] ", "[T] ", text)
    text = re.sub(r"(Build\.{20}: )\d\d \d\d/\d\d \d\d:\d\d:\d\d", r"\1B", text)
    text = re.sub(r"\n Build \d\d \d\d-\d\d \d\d:\d\d:\d\d", "\n Build B", text)
    text = re.sub(r"Time :\d+ Sec", "Time :N Sec", text)
    text = re.sub(r"opened: /dev/pts/\d+", "opened: PTY", text)  # each run has a pty of its own
    return re.sub(r"Accumulated (\w+) +Time = \d+", r"Accumulated \1 Time = N", text)


def test_one_port_keeps_its_console_and_log_with_json_lines_beside_them(tmp_path):
    data = random.Random(5).randbytes(0x3000)
    (tmp_path / "fw.bin").write_bytes(data)
    subprocess.run(["objcopy", "-I", "binary", "-O", "ihex", "--change-addresses", "0x01000000",
                    str(tmp_path / "fw.bin"), str(tmp_path / "fw.hex")], check=True)
    runs = {}
    for name, extra in (("plain", []), ("file", ["/JSON=one.jsonl"]), ("stdout", ["/JSON=-"])):
        com = tmp_path / f"com_{name}"  # a fresh chip for each run
        com.mkdir()
        chip = subprocess.Popen([sys.executable, "-m", "sim.vchip", "--type", "5", "--freq", "0", "--com-dir",
                                 str(com), "--com", "7", "--max-seconds", "300"],
                                cwd=REPO, env=dict(os.environ, PYTHONPATH=REPO), stdout=subprocess.PIPE)
        try:
            chip.stdout.readline()
            p = subprocess.run([ZP4, "/C=7", "/T=5", "/F=10", "/B=115200", "/I=fw.hex", "/DEBUG=1", *extra],
                               cwd=tmp_path, env=dict(os.environ, ZP4_COM_DIR=str(com)), stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=120)
        finally:
            chip.terminate()
            chip.wait(30)
        runs[name] = (p.returncode, p.stdout.decode(), p.stderr.decode(), (tmp_path / "Zp4.log").read_text())
    rc, console, _, log = runs["plain"]
    assert rc == 0 and "\nERROR CODE : 0000  Success\nTHREAD END\nTime :" in console
    assert "Zp4_COM7.log" not in os.listdir(tmp_path)  # one port keeps the old log name
    # None of a station's console: no boot lock line, no port before the lines, no summary table.
    assert "share the boot lock" not in console and "\nCOM7: " not in console and "PASSED" not in console
    # The JSON lines change nothing else: the same console (on stderr with /JSON=-), the same log.
    assert runs["file"][0] == 0 and normalised(runs["file"][1]) == normalised(console)
    assert runs["stdout"][0] == 0 and normalised(runs["stdout"][2]) == normalised(console)
    # The raw data of the download shows as many STX bytes as came before the handshake.
    logs = [re.sub(r"\n<[RT]X\[T\] [^>]*>", "", normalised(run[3])) for run in runs.values()]
    assert logs[1] == logs[0] == logs[2]
    for lines in (json_lines(tmp_path / "one.jsonl"), [json.loads(x) for x in runs["stdout"][1].splitlines()]):
        assert {line.get("port") for line in lines[:-1]} == {"COM7"}
        assert lines[-2]["event"] == "THREAD_END" and lines[-1]["event"] == "SUMMARY"
        assert next(line for line in lines if line["event"] == "RESULT")["code"] == 0
        assert next(line for line in lines if line["event"] == "DEVICE")["chip"] == "450"
        row, = lines[-1]["ports"]
        assert row["elapsed_ms"] > 0 and row["bytes_written"] == 0x3000 and row["code"] == 0


def test_device_paths_name_the_ports_of_a_station(station, tmp_path):
    image = write_image(tmp_path)
    s = station(2)
    paths = [str(s.com / f"COM{port}") for port in s.ports]
    p = s.zp4(f"/C={','.join(paths)}", "/T=12", "/F=10", "/B=115200", "/I=img.hex", "/DEBUG=1", "/JSON=run.jsonl")
    s.stop()
    out = p.stdout.decode()
    assert p.returncode == 0, out
    summary = json_lines(tmp_path / "run.jsonl")[-1]
    assert [row["port"] for row in summary["ports"]] == paths and summary["passed"] == 2
    for port, path in zip(s.ports, paths):
        assert s.flash(port)[:IMAGE_BYTES] == image
        assert f"\n{path}: ERROR CODE : 0000  Success" in out
        assert "ErrorCode=00000000" in (tmp_path / f"Zp4_COM{port}.log").read_text()  # the path's last part


def test_on_a_terminal_each_port_has_a_status_line_rewritten_in_place(station, tmp_path):
    write_image(tmp_path)
    s = station(2, chip_args=["--fault-on", "4:no-stx"])
    master, slave = pty.openpty()
    try:
        p = subprocess.Popen([ZP4, *zp4_args(s.ports)], cwd=tmp_path, env=dict(os.environ, ZP4_COM_DIR=str(s.com)),
                             stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.DEVNULL)
        os.close(slave)
        screen = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the last writer closed its end
                break
            if not chunk:
                break
            screen += chunk
        rc = p.wait(120)
    finally:
        os.close(master)
        s.stop()
    text = screen.decode("utf-8", "replace")
    assert rc == 15, text
    # No per-event lines: status lines, drawn again over themselves (cursor two lines up).
    assert "COM3: " not in text and text.count("\x1b[2F") >= 2, text
    last = text[text.rindex("\x1b[2F"):]
    assert re.search(r"COM3 +END +100 %.*0000  Success", last), last
    assert re.search(r"COM4 +END .*0015  No boot mode detected", last), last
    assert "PASSED 1  FAILED 1  EXIT CODE 15" in last


def test_each_port_reads_back_into_its_own_file(tmp_path):
    """Two chips with different flash contents, one /READ=: each port's file holds its own chip's
    flash, and the summary and the JSON lines name it."""
    contents = {3: random.Random(3).randbytes(0x2000), 4: random.Random(4).randbytes(0x2000)}
    chips = []
    try:
        for port, data in contents.items():
            (tmp_path / f"load{port}.bin").write_bytes(data)
            chips.append(Station(tmp_path, 1, first=port, chip_args=["--load", f"{tmp_path}/load{port}.bin@0x60000000"]))
        p = chips[0].zp4("/C=3,4", "/T=12", "/F=10", "/B=115200", "/READ=(back.bin,60000000,2000)", "/DEBUG=1",
                         "/JSON=run.jsonl", "/PARALLELBOOT=1")
    finally:
        for chip in chips:
            chip.stop()
    out = p.stdout.decode()
    assert p.returncode == 0, out
    assert not (tmp_path / "back.bin").exists()
    lines = json_lines(tmp_path / "run.jsonl")
    for port, data in contents.items():
        name = f"back_COM{port}.bin"
        assert (tmp_path / name).read_bytes() == data
        assert re.search(rf"\nCOM{port} +0 .*0000  Success  -> {name}\n", out), out
        result = next(x for x in lines if x["event"] == "RESULT" and x["port"] == f"COM{port}")
        assert result["read_back_file"] == name
    assert [row["read_back_file"] for row in lines[-1]["ports"]] == ["back_COM3.bin", "back_COM4.bin"]


def test_ports_whose_paths_end_alike_keep_their_own_logs(tmp_path):
    write_image(tmp_path)
    chips = [Station(tmp_path / side, 1, first=5) for side in ("a", "b")]
    paths = [str(tmp_path / side / "com" / "COM5") for side in ("a", "b")]
    try:
        p = subprocess.run([ZP4, "/C=" + ",".join(paths), "/T=12", "/F=10", "/B=115200", "/I=img.hex", "/DEBUG=1",
                            "/PARALLELBOOT=1"], cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=120)
    finally:
        for chip in chips:
            chip.stop()
    assert p.returncode == 0, p.stdout.decode()
    # The two ports' tags would both be COM5: each gets its place in the list after it.
    for index, path in enumerate(paths, 1):
        log = (tmp_path / f"Zp4_COM5_{index}.log").read_text()
        assert f"OpenSIO(PortName={path},Baudrate=9600)" in log and "ErrorCode=00000000)" in log
    assert not (tmp_path / "Zp4_COM5.log").exists()
