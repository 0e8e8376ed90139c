"""The real ZP4 binary: help, argument-stage exit codes, the session log of runs that end
before any target work, and the console steps (RTS boot control, bus monitor) over ptys."""

import os
import pty
import re
import signal
import subprocess
import termios
import threading
import time

import pytest

from sim.ptydev import PtyDevice

ZP4 = os.environ.get("ZP4_BIN", "")
pytestmark = pytest.mark.skipif(not ZP4, reason="ZP4_BIN not set")

# A POSIX exit status keeps 8 bits: 1000..1006 reach the shell as 232..238.
EXIT = {code: code % 256 for code in range(1000, 1007)}

RULE = "+" + "-" * 76 + "+"


def run(args, cwd, env=None, timeout=30, stdin=subprocess.DEVNULL):
    full_env = dict(os.environ)
    full_env.pop("ZP4_COM_DIR", None)
    full_env.update(env or {})
    p = subprocess.run([ZP4] + args, cwd=cwd, env=full_env, stdin=stdin,
                       capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace")


def normalise_log(text):
    text = re.sub(r"\[\d{6} \(\d{5}\)\] ", "[T] ", text)
    return re.sub(r"(Build\.{20}: )\d\d \d\d/\d\d \d\d:\d\d:\d\d", r"\1B", text)


@pytest.fixture
def workdir(tmp_path):
    (tmp_path / "prog.hex").write_text(":00000001FF\n")
    return tmp_path


@pytest.fixture
def com(tmp_path):
    """A pty behind $ZP4_COM_DIR/COM5, kept open by the test like a virtual device."""
    com_dir = tmp_path / "com"
    com_dir.mkdir()
    dev = PtyDevice(link=str(com_dir / "COM5"))
    yield dev, {"ZP4_COM_DIR": str(com_dir)}
    dev.close()


def test_no_argument_prints_banner_and_help_and_ends_with_1000(workdir):
    rc, out = run([], workdir)
    assert rc == EXIT[1000]
    assert out.startswith("\n" + RULE + "\n| ZP4.exe Flashloader tool")
    title = out.split("\n")[2]
    assert len(title) == len(RULE) and title.endswith("Tarnwick Labs |")
    assert "\n Version 2.67\n Build " in out
    # The banner's last line says which target code images the program carries.
    assert re.search(r"\n ZP4 FlashLoader - Tarnwick Labs\n Target code: placeholders, not for real chips: put the "
                     r"real images into \S+targetcode\n \n# Syntax: \n# \n# ZP4.exe <option> ... <option> ", out), out
    help_lines = out[out.index("\n# Syntax: "):].split("\n")[1:]
    assert all(line.startswith("#") for line in help_lines)
    # Every error code line, the argument-stage codes and the examples are there, in order.
    expected = ["#   0000  Success", "#   0048  This type is not unsupported anymore",
                "#   1000  No arguments", "#   1006  Terminated by user",
                "#   ZP4.EXE @MyOptions.cfg "]
    positions = [help_lines.index(line) for line in expected]
    assert positions == sorted(positions)
    assert sum(1 for line in help_lines if re.match(r"#   00\d\d  ", line)) == 49
    assert "# <x> = (0,1) 0: program memory is RAM, 1: flash (default: flash) " in help_lines
    assert not (workdir / "Zp4.log").exists()


@pytest.mark.parametrize("args, code, text", [
    # The parser's own messages, then 1001.
    (["/C=x", "/I=prog.hex"], 1001,
     "\n### Error in paramter /C=?? ###\n### (355) Wrong parameters on commandline ###"),
    (["@missing.cfg"], 1001,
     "\n### Can't open option file = missing.cfg ###\n### (1) Wrong parameters in option file: missing.cfg ###"),
    (["/I=" + "n" * 1024, "/C=1"], 1001, "\n### File name in /I longer than 1023 characters"),
    # No /C given.
    (["/I=prog.hex"], 1002,
     "\nOpen serial port error:\n  Comport setting: /c=<comport> is not defined!!\n"),
    # Neither a HEX file nor a read-back file.
    (["/C=1"], 1003, "\nInput file error:\n  Input file setting: /i=<filename> not defined!!\n"),
])
def test_argument_stage_exit_codes(workdir, args, code, text):
    rc, out = run(args, workdir)
    assert rc == EXIT[code]
    assert text in out
    assert not (workdir / "Zp4.log").exists()  # no session was started


HEADER_PORT_FAILS = """
===============================================================
 ZP4 Flashloader Log file                                      
---------------------------------------------------------------
 Name.....................: ZP4 FlashLoader - Tarnwick Labs
 CapabilityVersion........: 0
 Version..................: 2.67
 FlashLoader Project Id...: 1
 Build....................: B
 TargetCode...............: placeholders, not for real chips: put the real images into NOCOM
---------------------------------------------------------------
 SessionId................: 0     
 Comport..................: 3     
 Baudrate.................: 921600     
 IntelHexFileName.........: prog.hex     
 HexFileStartAddress......: 0x00000000
 HexFileSize..............: 0x00000000
 StartAddressIsHardCoded..: 1     
 HardCodedStartAddress....: 0x00001000
 OnlyProgramInUseRegions..: 1  (SECTOR_ERASE_METHOD)
 DontChangeInfoBlocks.....: 1     
 ReadBackBinFileName......: Dump.bin     
 ReadBackStartAddress.....: 0x00000000
 ReadBackSize.............: 0x00000000
 Target...................: SC14450_EXT_FLASH_BMC     
 TargetFreq...............: FREQ_20_736MHZ
 ProgressCallBackFunc.....:    
 LogFileName..............: Zp4.log 
 MailLogSetup.............: 00000005 (LogOn) (DontLogLargeData) 
 OptionalConfig.ResetMode.: 00000003 (DO_NOT_RESET_MODE) 
 ScreenLogOn..............: 0     
 DebugRawDataLogOn........: 0     
 FlashMemoryIsRAM.........: 1     
 PatchCode................:  
                            WR32(00FF0054,00000047)
                            WR32(00FF0014,00020000)
================================================================
[T] (SessionId=00000000 ProgressMessage Event=THREAD_BEGIN_EVENT)
[T] OpenSIO(PortNumber=3,Baudrate=9600)
[T] (SessionId=00000000 ProgressMessage Event=ERROR_CODE_PROGRESS_EVENT, ErrorCode=00000003)
[T] (SessionId=00000000 TEXT_STRING_PROGRESS_EVENT=Can't open COM3 (NOCOM/COM3): No such file or directory)
Accumulated Erase Time = 0 msec
Accumulated Write Time = 0 msec
Accumulated Crc   Time = 0 msec
[T] (SessionId=00000000 ProgressMessage Event=THREAD_END_EVENT)"""


def test_log_of_a_session_whose_port_does_not_open(workdir, tmp_path):
    empty = tmp_path / "nocom"
    empty.mkdir()
    rc, out = run(["/i=prog.hex", "/c=3", "/T=5", "/B=921600", "/F=20", "/US=3", "/RAM=0",
                   "/DUMP=1", "/ResetMode=3", "/StartAddress=1000", "/DEBUG=9",
                   "/P=wr32(ff0054,47),wr32(ff0014,20000)"],
                  workdir, env={"ZP4_COM_DIR": str(empty), "ZP4_TARGET_CODE_DIR": str(empty)})
    assert rc == 3
    # The device and the system's reason follow the error code, on the console and in the log.
    assert ("\nTHREAD BEGIN\nERROR CODE : 0003  Not able to open serial communication port"
            "\nCan't open COM3 (%s/COM3): No such file or directory"
            "\nTHREAD END\nTime :0 Sec\n" % empty) in out
    log = (workdir / "Zp4.log").read_text().replace(str(empty), "NOCOM")
    assert normalise_log(log) == HEADER_PORT_FAILS


def test_retired_target_ends_with_48_without_opening_the_port(workdir, com):
    dev, env = com
    rc, out = run(["/I=prog.hex", "/C=5", "/T=3", "/DEBUG=1"], workdir, env=env)
    assert rc == 48
    assert "\nERROR CODE : 0048  This type is not unsupported anymore" in out
    log = normalise_log((workdir / "Zp4.log").read_text())
    assert "\n Target...................: SC1443X_EXT_FLASH_BMC     " in log
    assert log.endswith(
        "\n================================================================"
        "\n[T] (SessionId=00000000 ProgressMessage Event=THREAD_BEGIN_EVENT)"
        "\n[T] (SessionId=00000000 ProgressMessage Event=ERROR_CODE_PROGRESS_EVENT, ErrorCode=00000030)"
        "\nAccumulated Erase Time = 0 msec\nAccumulated Write Time = 0 msec\nAccumulated Crc   Time = 0 msec"
        "\n[T] (SessionId=00000000 ProgressMessage Event=THREAD_END_EVENT)")
    assert "OpenSIO" not in log
    assert dev.read(0.1) == b""


@pytest.mark.parametrize("target, code, text", [
    (14, 9, "0009  The choice og BMC type is unsupported"),
    (7, 48, "0048  This type is not unsupported anymore"),
])
def test_target_checks_before_the_port(workdir, target, code, text):
    rc, out = run(["/I=prog.hex", "/C=5", "/T=%d" % target], workdir)
    assert rc == code
    assert "\nERROR CODE : " + text in out


def test_without_debug_a_run_that_opens_no_port_leaves_the_log_alone(workdir, tmp_path):
    # The empty log of a run without /DEBUG is made once the port has opened; a retired target
    # or a port that does not open never gets there.
    (workdir / "Zp4.log").write_text("old contents")
    empty = tmp_path / "nocom"
    empty.mkdir()
    for args, code in ((["/T=3"], 48), (["/T=5"], 3)):
        rc, _ = run(["/I=prog.hex", "/C=1", *args], workdir, env={"ZP4_COM_DIR": str(empty)})
        assert rc == code
        assert (workdir / "Zp4.log").read_text() == "old contents"


def test_a_log_that_cannot_be_created_is_left_out(workdir):
    (workdir / "Zp4.log").mkdir()  # fopen of a directory for writing fails
    rc, out = run(["/I=prog.hex", "/C=1", "/T=3", "/DEBUG=1"], workdir)
    assert rc == 48
    assert "\nTHREAD BEGIN\nERROR CODE : 0048  This type is not unsupported anymore\nTHREAD END" in out
    assert list((workdir / "Zp4.log").iterdir()) == []


def test_debug_2_names_the_log_after_the_time(workdir):
    before = time.strftime("%y%m%d")
    rc, _ = run(["/I=prog.hex", "/C=1", "/T=3", "/DEBUG=2"], workdir)
    assert rc == 48
    logs = sorted(p.name for p in workdir.glob("ZP4_*.log"))
    # One port: the documented name, to the second.
    assert len(logs) == 1 and re.fullmatch(r"ZP4_\d{6}_\d{4}_\d\d\.log", logs[0]), logs
    assert logs[0][4:10] >= before
    assert not (workdir / "Zp4.log").exists()
    assert "\n LogFileName..............: %s " % logs[0] in (workdir / logs[0]).read_text()


def test_debug_2_adds_milliseconds_and_port_when_the_name_is_taken(workdir):
    # Runs of the same second: the documented names of this second and the next two are taken.
    now = time.time()
    taken = {time.strftime("ZP4_%y%m%d_%H%M_%S.log", time.localtime(now + k)) for k in range(3)}
    for name in taken:
        (workdir / name).write_text("an earlier run")
    rc, _ = run(["/I=prog.hex", "/C=1", "/T=3", "/DEBUG=2"], workdir)
    assert rc == 48
    new = [p.name for p in workdir.glob("ZP4_*.log") if p.name not in taken]
    assert len(new) == 1 and re.fullmatch(r"ZP4_\d{6}_\d{4}_\d\d_\d{3}_COM1\.log", new[0]), new
    assert all((workdir / name).read_text() == "an earlier run" for name in taken)


@pytest.mark.parametrize("option, code", [("/RtsBootCtrl=1", 1004), ("/BusMon=1", 1005)])
def test_console_steps_that_cannot_open_the_port(workdir, tmp_path, option, code):
    empty = tmp_path / "nocom"
    empty.mkdir()
    rc, out = run(["/I=prog.hex", "/C=5", option], workdir, env={"ZP4_COM_DIR": str(empty)})
    assert rc == EXIT[code]
    assert out.endswith("Open serial port error!\n")


@pytest.mark.parametrize("option, waits_for", [
    ("/RtsBootCtrl=1", "RtsBootCtrl=1 waits for a key press"),
    ("/RtsBootCtrl=0", "RtsBootCtrl=1 waits for a key press"),  # a single 0 is mode 1
    ("/BusMon=1", "BusMon waits for a key press"),
])
def test_key_waits_without_a_terminal_end_with_1006(workdir, com, option, waits_for):
    _, env = com
    rc, out = run(["/I=prog.hex", "/C=5", "/F=10", option], workdir, env=env, timeout=10)
    assert rc == EXIT[1006]
    assert waits_for + ", but standard input is no terminal: no key can come ###\n" in out
    assert "THREAD BEGIN" not in out


@pytest.mark.parametrize("level, first, second", [("", "Set RTS", "Clear RTS"),
                                                  (",0", "Clear RTS", "Set RTS")])
def test_rts_boot_control_times_out_and_goes_on(workdir, com, level, first, second):
    _, env = com
    start = time.monotonic()
    rc, out = run(["/I=prog.hex", "/C=5", "/T=3", "/RtsBootCtrl=2" + level], workdir, env=env)
    assert time.monotonic() - start >= 2.0
    assert ("\nRTS boot control active:\n - Power on target\n - Press key to continue.\n"
            "\n%s\n%s\nTHREAD BEGIN" % (first, second)) in out
    assert rc == 48


class Terminal:
    """Runs ZP4 with a pty as its standard input (a terminal an operator types on)."""

    def __init__(self, args, cwd, env):
        self.master, self.slave = pty.openpty()
        self.cooked = termios.tcgetattr(self.slave)[3] & (termios.ICANON | termios.ECHO)
        full_env = dict(os.environ)
        full_env.update(env)
        self.proc = subprocess.Popen([ZP4] + args, cwd=cwd, env=full_env, stdin=self.slave,
                                     stdout=subprocess.PIPE)
        self.out = b""
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for chunk in iter(lambda: self.proc.stdout.read1(4096), b""):
            with self._lock:
                self.out += chunk

    def text(self):
        with self._lock:
            return self.out.decode("utf-8", "replace")

    def wait_for(self, text, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.text():
                return True
            time.sleep(0.02)
        return False

    def restored(self):
        """Whether the program gave the terminal back in line mode with echo."""
        return termios.tcgetattr(self.slave)[3] & (termios.ICANON | termios.ECHO) == self.cooked

    def type(self, key):
        os.write(self.master, key)

    def finish(self, timeout=10):
        try:
            rc = self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self._reader.join(timeout=2)
            self.terminal_restored = self.restored()
            os.close(self.slave)
            os.close(self.master)
        return rc


def test_bus_monitor_shows_bytes_and_escape_ends_with_1006(workdir, com):
    dev, env = com
    term = Terminal(["/I=prog.hex", "/C=5", "/F=24", "/BusMon=1"], workdir, env)
    try:
        assert term.wait_for("\nBusmon:\nPress key to continue.\nPress ESC to stop program\n")
        # It listens at 22321 although it prints 22222.
        assert "\nbaudrate=22222  (19200 * (24.000/20.736)" in term.text()
        assert dev.baud() == 22321
        dev.write(bytes(range(1, 31)))
        assert term.wait_for("1E ")
        term.type(b"\x1b")
    finally:
        rc = term.finish()
    assert rc == EXIT[1006]
    out = term.text()
    shown = out[out.index("Press ESC to stop program\n") + len("Press ESC to stop program\n"):]
    # 25 bytes on the line, the 26th clears it and starts the next line.
    first = "".join("%02X " % b for b in range(1, 26))
    rest = "".join("%02X " % b for b in range(26, 31))
    assert shown == first + "\r" + " " * 78 + "\r" + rest + "\n"
    assert "THREAD BEGIN" not in out
    assert term.terminal_restored


def test_bus_monitor_other_key_goes_on_to_the_session(workdir, com):
    _, env = com
    term = Terminal(["/I=prog.hex", "/C=5", "/T=3", "/F=10", "/BusMon=1"], workdir, env)
    try:
        assert term.wait_for("Press ESC to stop program\n")
        term.type(b"x")
    finally:
        rc = term.finish()
    assert "\nTHREAD BEGIN" in term.text()
    assert rc == 48


def test_rts_boot_control_key_on_the_prompt_goes_on_to_the_session(workdir, com):
    # Mode 1 waits for the key only: a key typed as soon as the prompt shows must count.
    _, env = com
    term = Terminal(["/I=prog.hex", "/C=5", "/T=3", "/RtsBootCtrl=1"], workdir, env)
    try:
        assert term.wait_for(" - Press key to continue.\n")
        term.type(b"x")
    finally:
        rc = term.finish()
    assert "\nSet RTS\nClear RTS\nTHREAD BEGIN" in term.text()
    assert rc == 48
    assert term.terminal_restored


def test_key_press_during_the_session_ends_the_program_with_1006(workdir, com):
    # A silent target keeps the session waiting for its boot byte for over a second.
    _, env = com
    (workdir / "data.hex").write_text(":0100000055AA\n:00000001FF\n")  # a file that loads
    term = Terminal(["/I=data.hex", "/C=5", "/T=5", "/F=10", "/DEBUG=1"], workdir, env)
    try:
        assert term.wait_for("\nTHREAD BEGIN")
        term.type(b" ")
    finally:
        rc = term.finish()
    out = term.text()
    assert rc == EXIT[1006]
    # The session ends cleanly and says why, naming the key.
    assert ("\nTerminated by user: key Space pressed\nERROR CODE : 1006  Terminated by user"
            "\nTHREAD END\nTime :") in out
    log = (workdir / "Zp4.log").read_text()
    assert "TEXT_STRING_PROGRESS_EVENT=Terminated by user: key Space pressed)" in log
    assert log.endswith("Event=THREAD_END_EVENT)")
    assert term.terminal_restored


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_signal_during_a_key_wait_gives_the_terminal_back(workdir, com, sig):
    _, env = com
    term = Terminal(["/I=prog.hex", "/C=5", "/BusMon=1"], workdir, env)
    try:
        assert term.wait_for("Press ESC to stop program\n")
        term.proc.send_signal(sig)
    finally:
        rc = term.finish()
    assert rc == -sig  # still dies of the signal
    assert term.terminal_restored


def test_with_keystop_0_a_key_does_not_stop_the_run_but_sigint_does(workdir, com):
    # A barcode scanner on the keyboard types into the run: with /KEYSTOP=0 that is no stop,
    # the session ends as it would (the silent target: 15); Ctrl-C still stops it.
    _, env = com
    (workdir / "data.hex").write_text(":0100000055AA\n:00000001FF\n")
    args = ["/I=data.hex", "/C=5", "/T=5", "/F=10", "/KEYSTOP=0"]
    for stop, code, line in ((b"4006381333931\r", 15, "\nERROR CODE : 0015  No boot mode detected"),
                             (signal.SIGINT, EXIT[1006],
                              "\nTerminated by user (SIGINT)\nERROR CODE : 1006  Terminated by user\nTHREAD END")):
        term = Terminal(args, workdir, env)
        try:
            assert term.wait_for("\nTHREAD BEGIN")
            if isinstance(stop, bytes):
                term.type(stop)
            else:
                term.proc.send_signal(stop)
        finally:
            rc = term.finish()
        out = term.text()
        assert rc == code, out
        assert line in out and "Terminated by user: key" not in out, out
        assert term.terminal_restored
