"""The real ZP4 binary against the virtual radio chip: boot-mode detection, both download
stages, the baud switch and the first mails, for every accepted type and crystal; and the
failure paths of the download with their error codes."""

import concurrent.futures
import os
import re
import subprocess
import sys
import time

import pytest

from sim.procs import end_process_output

ZP4 = os.environ.get("ZP4_BIN", "")
REPO = os.environ.get("REPO_ROOT", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
pytestmark = pytest.mark.skipif(not ZP4, reason="ZP4_BIN not set")

PRELOADER_TYPES = {4, 6, 12, 13}
# Crystal indexes with a first-stage block, per accepted type.
FREQS = {4: (0, 1), 5: range(5), 6: range(4), 9: range(5), 11: range(5), 12: range(5), 13: range(5)}
FREQ_NAMES = ["FREQ_10_368MHZ", "FREQ_20_736MHZ", "FREQ_24MHZ", "FREQ_12MHZ", "FREQ_26MHZ"]
# /F= takes the crystal in whole MHz.
F_OPTION = {0: 10, 1: 20, 2: 24, 3: 12, 4: 26}
BAUD = 115200
# Runs side by side on their own ports; under wine they share one prefix and one wine server,
# which are too slow to start for the protocol's waits when several runs start at once.
UNDER_WINE = bool(os.environ.get("ZP4_UNDER_WINE"))
WORKERS = 1 if UNDER_WINE else 8
# Wine's serial driver sets only the standard rates on a pty and leaves it at 38400 for the
# scaled rates of the 24, 12 and 26 MHz crystals. Under wine those runs give the crystal with
# /F= (listening cannot tell the scaled rates apart at 38400) and allow the virtual chip to
# take 38400 for its scaled rate.
WINE_FREQS = (0, 1)
WINE_RATE_ALLOWANCE = ("--stand-in-rate", "38400")
# An address inside each type's default flash: the runs verify one erased byte there, which
# a fresh chip passes without any erase or program mail.
FLASH_BYTE = {4: 0x00100000, 5: 0x01000000, 6: 0x000F0000, 9: 0x01000000, 11: 0xBE000000,
              12: 0x60000000, 13: 0x60000000}

ERROR_TEXT = {
    0: "0000  Success",
    1: "0001  Communication with target failed",
    2: "0002  No acknowledge received from target",
    11: "0011  Downloading Flashloader code in target failed - Wrong ACK char received!",
    13: "0013  Downloading Flashloader code in target failed - Wrong chk char received",
    15: "0015  No boot mode detected - No STX char received",
    42: "0042  Unsupport frequency",
    43: "0043  Unsupport target frequency combination",
    45: "0045  Downloading Flashloader code in target failed - Preloader failed!",
    46: "0046  Downloading Flashloader code in target failed - Preloader crc error!",
}


def final_pc_rate(target, freq, baud=BAUD):
    """The PC rate the mails run at once the download is done."""
    if target in PRELOADER_TYPES:
        factor = {0: 1.0, 1: 1.0, 2: 240 / 207.36, 3: 120 / 103.68, 4: 260 / 207.36}[freq]
        return int(baud * factor)
    return int(baud * 240 / 207.36) if freq == 2 else baud


class Run:
    def __init__(self, rc, out, log, chip_out):
        self.rc, self.out, self.log, self.chip_out = rc, out, log, chip_out

    def __repr__(self):
        return f"rc={self.rc}\n--- console:{self.out}\n--- log:{self.log}\n--- chip:{self.chip_out}"


def erased_byte_hex(address):
    """Intel HEX text of one 0xFF byte at address."""
    def record(rtype, offset, data):
        body = bytes([len(data), offset >> 8, offset & 0xFF, rtype]) + data
        return ":" + (body + bytes([-sum(body) & 0xFF])).hex().upper() + "\n"
    return (record(4, 0, (address >> 16).to_bytes(2, "big")) + record(0, address & 0xFFFF, b"\xff")
            + ":00000001FF\n")


def run_zp4(workdir, target, freq, chip_args=(), zp4_args=(), give_freq=True, com=7, timeout=60):
    """Starts a virtual chip of target/freq on COM<com>, runs ZP4 against it, stops the chip."""
    workdir.mkdir(parents=True, exist_ok=True)
    com_dir = workdir / "com"
    com_dir.mkdir(exist_ok=True)
    (workdir / "prog.hex").write_text(erased_byte_hex(FLASH_BYTE[target]))
    chip = subprocess.Popen(
        [sys.executable, "-m", "sim.vchip", "--type", str(target), "--freq", str(freq),
         "--com-dir", str(com_dir), "--com", str(com), *chip_args],
        cwd=REPO, env=dict(os.environ, PYTHONPATH=REPO), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        chip.stdout.readline()  # the pty path: the link is in place
        args = [f"/C={com}", f"/T={target}", f"/B={BAUD}", "/VERIFY=prog.hex", "/DEBUG=1", *zp4_args]
        if give_freq:
            args.append(f"/F={F_OPTION[freq]}")
        env = dict(os.environ, ZP4_COM_DIR=str(com_dir))
        p = subprocess.run([ZP4, *args], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=timeout)
    finally:
        chip_out = end_process_output(chip)
    log = (workdir / "Zp4.log").read_text("utf-8", "replace")
    return Run(p.returncode, p.stdout.decode("utf-8", "replace"), log, chip_out)


def rates(log):
    return [int(r) for r in re.findall(r"\] New Pc Baudrate=(\d+)", log)]


def mails(log):
    """Names of the mails in the log, in order."""
    return re.findall(r"\n\[\d{6} \(\d{5}\)\] ([A-Z_0-9]+_(?:REQ|CFM)) ", log)


# The run goes on from the download to the HEX file, which holds no data record here: the
# HEX step ends the run there, after the version check and before any further mail.
AFTER_DOWNLOAD = {0: "0000  Success", 28: "0028  Reading Intel-hex file size error"}


def check_success(run, target, freq, detected):
    assert run.rc in AFTER_DOWNLOAD, run
    assert "\nERROR CODE : " + AFTER_DOWNLOAD[run.rc] in run.out, run
    for text in ("\nBEGIN DOWNLOAD FLASHLOADER", "\nTARGET IN BOOT MODE", "\nEND DOWNLOAD FLASHLOADER"):
        assert text in run.out, run
    r = rates(run.log)
    boot_base = 115200 if target == 11 else 9600
    boot = int(boot_base * [1, 2, 2 * 240 / 207.36, 120 / 103.68, 2 * 260 / 207.36][freq])
    if detected:
        # Probed in order until the chip's STX came through.
        assert r[:freq + 1] == [9600, 19200, 22222, 11111][:freq + 1], run
    assert boot in r, run
    assert r[-1] == final_pc_rate(target, freq), run
    # After the last rate change the flash loader answers the version mail at that rate.
    tail = run.log[run.log.rindex("New Pc Baudrate="):]
    assert mails(tail)[:2] == ["READ_SW_VERSION_REQ", "READ_SW_VERSION_CFM"], run
    # A request sent again shows up once more before its confirmation.
    names = [n for i, n in enumerate(mails(run.log)) if i == 0 or n != mails(run.log)[i - 1]]
    if target in PRELOADER_TYPES:
        assert "SET_BAUDRATE_REQ" not in names, run
        assert names[:4] == ["READ_SW_VERSION_REQ", "READ_SW_VERSION_CFM"] * 2, run
    else:
        assert names[:6] == ["READ_SW_VERSION_REQ", "READ_SW_VERSION_CFM", "SET_BAUDRATE_REQ", "SET_BAUDRATE_CFM",
                             "READ_SW_VERSION_REQ", "READ_SW_VERSION_CFM"], run
        assert f"] SET_BAUDRATE_REQ Baudrate={BAUD} " in run.log, run
        assert "] SET_BAUDRATE_CFM Cfm=01 " in run.log, run


def test_every_type_and_crystal_downloads_and_talks_mails(tmp_path):
    # Crystals 0..3 are found by listening; 26 MHz and the 115200-based boot rates of type 11
    # are never probed, so those are given with /F=.
    cases = [(t, f) for t in sorted(FREQS) for f in FREQS[t]]

    def one(i, case):
        t, f = case
        scaled_under_wine = UNDER_WINE and f not in WINE_FREQS
        detected = f != 4 and t != 11 and not scaled_under_wine
        chip_args = WINE_RATE_ALLOWANCE if scaled_under_wine else ()
        return case, detected, run_zp4(tmp_path / f"t{t}f{f}", t, f, chip_args=chip_args,
                                       give_freq=not detected, com=10 + i)

    with concurrent.futures.ThreadPoolExecutor(max_workers=WORKERS) as pool:
        results = list(pool.map(lambda a: one(*a), enumerate(cases)))
    for (t, f), detected, run in results:
        check_success(run, t, f, detected)


@pytest.mark.parametrize("target, freq", [(5, 1), (12, 0)])
def test_given_crystal_skips_detection(tmp_path, target, freq):
    run = run_zp4(tmp_path, target, freq)
    check_success(run, target, freq, detected=False)
    assert rates(run.log)[0] == int((115200 if target == 11 else 9600) * [1, 2][freq])


def test_log_shows_raw_download_and_every_mail_in_its_format(tmp_path):
    run = run_zp4(tmp_path, 9, 0)
    assert run.rc in AFTER_DOWNLOAD, run
    stamp = r"\n\[\d{6} \(\d{5}\)\] "
    # Raw data log during the boot stage (switched on with the log): SOH and the length,
    # 4020 = 0x0FB4 low byte first.
    assert re.search(r"\n<TX\[\d{6} \(\d{5}\)\] 01 B4 0F >", run.log), run
    assert re.search(r"\n<RX\[\d{6} \(\d{5}\)\] 06 >", run.log), run
    for line in (r"READ_SW_VERSION_REQ ", r"READ_SW_VERSION_CFM Version=\d+ Revision=\d+ FlashLoaderId=\d+ ",
                 rf"SET_BAUDRATE_REQ Baudrate={BAUD} ", r"SET_BAUDRATE_CFM Cfm=01 "):
        assert re.search(stamp + line, run.log), (line, run)
    # The mails go out after the raw log is off again: no raw line follows the first mail.
    after = run.log[run.log.index("READ_SW_VERSION_REQ"):]
    assert "<TX" not in after and "<RX" not in after, run


@pytest.mark.parametrize("target, chip_args", [(5, ["--no-stx"]), (11, [])])
def test_auto_detect_without_answer_ends_with_42(tmp_path, target, chip_args):
    # A silent chip, and type 11 whose boot rate is never among the probed ones.
    run = run_zp4(tmp_path, target, 0, chip_args=chip_args, give_freq=False)
    assert run.rc == 42, run
    assert "\nERROR CODE : " + ERROR_TEXT[42] in run.out, run
    # Four probed rates, back to 9600, then the run's rate for the one question whether a
    # flash loader still runs there.
    assert rates(run.log) == [9600, 19200, 22222, 11111, 9600, BAUD], run
    assert run.log.count("READ_SW_VERSION_REQ") == 1, run


@pytest.mark.parametrize("name, target, freq, chip_args, code, console", [
    ("no STX at all", 5, 0, ["--no-stx"], 15, "\nTARGET NOT BOOT MODE"),
    ("another byte than STX", 5, 0, ["--stx-byte", "0x55"], 15, "\nTARGET NOT BOOT MODE"),
    ("wrong ACK in all 5 attempts", 9, 1, ["--wrong-ack", "5"], 11, "\nEND DOWNLOAD FLASHLOADER"),
    ("wrong check byte in all 5 attempts", 12, 0, ["--wrong-chk", "5"], 13, "\nEND DOWNLOAD FLASHLOADER"),
    # Silence before the second attempt ends the attempts at once.
    ("silence before an attempt", 5, 0, ["--wrong-ack", "1", "--stx-stop-after", "1"], 15,
     "\nEND DOWNLOAD FLASHLOADER"),
    ("type 4 at 24 MHz has no block", 4, 2, [], 43, "\nBEGIN DOWNLOAD FLASHLOADER"),
    ("preloader never answers 0x01", 12, 1, ["--preloader-ignore-01", "5"], 45, "\nEND DOWNLOAD FLASHLOADER"),
    ("preloader never answers 0x03", 6, 1, ["--preloader-ignore-03", "5"], 45, "\nEND DOWNLOAD FLASHLOADER"),
    ("preloader check byte wrong", 13, 0, ["--preloader-bad-chk"], 46, "\nEND DOWNLOAD FLASHLOADER"),
    ("baud switch refused", 11, 0, ["--mail-fault", "SET_BAUDRATE_REQ:status"], 2, "\nEND DOWNLOAD FLASHLOADER"),
    ("flash loader silent", 5, 0, ["--mail-fault", "READ_SW_VERSION_REQ:silent,times=0"], 1,
     "\nEND DOWNLOAD FLASHLOADER"),
])
def test_failure_paths_end_with_their_codes(tmp_path, name, target, freq, chip_args, code, console):
    run = run_zp4(tmp_path, target, freq, chip_args=chip_args)
    assert run.rc == code, (name, run)
    assert "\nERROR CODE : " + ERROR_TEXT[code] in run.out, (name, run)
    assert console in run.out, (name, run)


def test_nothing_is_sent_without_a_block(tmp_path):
    run = run_zp4(tmp_path, 4, 2)
    assert run.rc == 43, run
    assert "<TX" not in run.log, run
    assert "New Pc Baudrate" not in run.log, run


def test_retries_recover(tmp_path):
    # Wrong ACK in attempts 1 to 4, success in attempt 5; the preloader answering its
    # fourth 0x01; a confirmation split with gaps over 80 ms is asked for again.
    cases = [
        (5, 0, ["--wrong-ack", "4"]),
        (4, 1, ["--preloader-ignore-01", "4"]),
        (9, 0, ["--mail-fault", "READ_SW_VERSION_REQ:split,ms=120,pieces=2"]),
        (12, 1, ["--mail-fault", "READ_SW_VERSION_REQ:stray"]),
    ]
    def one(i, case):
        t, f, args = case
        return run_zp4(tmp_path / f"c{i}", t, f, chip_args=args, com=20 + i)

    with concurrent.futures.ThreadPoolExecutor(max_workers=min(WORKERS, 4)) as pool:
        runs = list(pool.map(lambda a: one(*a), enumerate(cases)))
    for (t, f, _), run in zip(cases, runs):
        check_success(run, t, f, detected=False)
    assert runs[0].out.count("\nTARGET IN BOOT MODE") == 1
    assert "## Retransmit Request ##" in runs[2].log, runs[2]
    # The stray byte after a good answer costs no resend.
    assert "## Retransmit Request ##" not in runs[3].log, runs[3]


def log_ms(log, pattern):
    """Milliseconds since the log start of the first time-stamped line matching pattern."""
    m = re.search(r"\n\[(\d{6}) \(\d{5}\)\] " + pattern, log)
    assert m, pattern
    return int(m.group(1))


def test_a_line_that_keeps_talking_fails_as_soon_as_a_silent_one(tmp_path):
    # A target running its application logs at 115200 without a pause. The drain before the
    # handshake is bounded in time, so the boot-mode check comes within its own bounds (a
    # drain of a few hundred milliseconds, then at most 1000 ms for the STX), not after
    # reading the stream byte by byte.
    run = run_zp4(tmp_path, 5, 0, chip_args=["--chatter", "115200"])
    assert run.rc == 15, run
    assert "\nTARGET NOT BOOT MODE" in run.out and "\nERROR CODE : " + ERROR_TEXT[15] in run.out, run
    rate_set = log_ms(run.log, r"New Pc Baudrate=9600")
    verdict = log_ms(run.log, r"\(SessionId=[0-9A-F]+ ProgressMessage Event=TARGET_NOT_BOOT_MODE_PROGRESS_EVENT\)")
    # Generous against a loaded machine; a byte-by-byte drain of the stream takes a minute.
    assert verdict - rate_set < 5000, run


@pytest.mark.parametrize("target", [5, 9, 11])
def test_baud_switch_follows_an_unanswered_version_mail(tmp_path, target):
    # The first version mail goes unanswered through all three sends: the baud switch
    # still follows it, and the run goes on at the final rate.
    run = run_zp4(tmp_path, target, 0, chip_args=["--mail-fault", "READ_SW_VERSION_REQ:silent,times=3"])
    assert run.rc in AFTER_DOWNLOAD, run
    assert mails(run.log)[:6] == ["READ_SW_VERSION_REQ"] * 3 + ["SET_BAUDRATE_REQ", "SET_BAUDRATE_CFM",
                                                                "READ_SW_VERSION_REQ"], run
    assert rates(run.log)[-1] == final_pc_rate(target, 0), run
