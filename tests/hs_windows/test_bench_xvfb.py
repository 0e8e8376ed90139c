"""The real T3947_Headset_Config at a service bench, under a virtual X display with virtual headsets.

Cards that say which headset they are, the configuration and upgrade pages, a busy port, Escape and the window manager's close on a card, an
unplug while a card is idle, a headset that stays silent until it is powered and is found after
its port came back or after a click, failures that name their cause, the service record, and a
port the user may not open. Screenshots of each state go to $BUILD_DIR/hs_windows_artefacts.
"""

import csv
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from sim.demo_common import copy_for_another_user, open_to_everyone, runnable_by, unprivileged_runner
from sim.demo_headsets import found_ports
from sim.demo_x11 import (DARK_TITLE, PAGE, SPOT_CARD_CLOSE, SPOT_CONFIG_NO, SPOT_CONFIG_YES, SPOT_DEVICE_PICTURE,
                          SPOT_TITLE, SPOT_TO_MASTER, Display)
from sim.procs import end_process
from test_two_headsets_xvfb import BIN, LSAN_OPTIONS, SCREEN, TOOLS, Headset, make_workdir, wait_for

CARD_H = 330
TITLE_BAR = (66, 10, 460, 38)  # the device line in a card's title bar
SPOT_TO_SLAVE = (PAGE[0] + 425 + 25, PAGE[1] + 80 + 25)

pytestmark = pytest.mark.skipif(
    not BIN or any(shutil.which(t) is None for t in TOOLS), reason="needs the tool, Xvfb, xdotool and import"
)


def near(rgb, want, tolerance=40):
    return all(abs(a - b) <= tolerance for a, b in zip(rgb, want))


@pytest.fixture
def artefacts():
    out = Path(os.environ.get("BUILD_DIR", ".")) / "hs_windows_artefacts"
    out.mkdir(parents=True, exist_ok=True)
    return out


class Bench:
    """Display, headsets and the tool of one test; everything ended by its pid."""

    def __init__(self, tmp, artefacts, work=None, name="bench"):
        self.tmp, self.artefacts, self.name = tmp, artefacts, name
        self.display = Display(*SCREEN)
        self.work = work or make_workdir(tmp)
        self.headsets = []
        self.tool = None
        self.out = None
        self.link_dir = None

    def short_link(self):
        """A port path short enough for the 64-byte port name of a session report."""
        self.link_dir = self.link_dir or Path(tempfile.mkdtemp(prefix="hs-", dir="/tmp"))
        return self.link_dir / f"cradle{len(self.headsets)}"

    def headset(self, name, *args):
        h = Headset(self.tmp, name, list(args))
        assert h.path, f"the virtual headset {name} did not start"
        self.headsets.append(h)
        return h

    def start(self, ports, prefix=(), program=BIN):
        env = dict(self.display.env(), T3947_EXTRA_PORTS=":".join(ports), LSAN_OPTIONS=LSAN_OPTIONS)
        self.out = open(self.work / "stdout.txt", "wb")
        self.tool = subprocess.Popen([*prefix, program], cwd=self.work, env=env, stdout=self.out,
                                     stderr=subprocess.STDOUT)

    def log(self):
        try:
            return (self.work / "debuglog.txt").read_text("utf-8", "replace")
        except (FileNotFoundError, PermissionError):
            return ""

    def cards(self, n):
        found = wait_for(lambda: len(self.display.windows("Dialog")) == n and self.display.windows("Dialog"))
        assert found, f"{n} card(s) did not open:\n{self.log()[-3000:]}"
        return found

    def card_of(self, headset):
        """The card of a headset: cards open in the order the probe found their devices."""
        cards = sorted(self.display.windows("Dialog"), key=lambda w: self.display.position(w)[0])
        return cards[found_ports(self.log()).index(headset.path)]

    def shot(self, name, window="root"):
        time.sleep(0.3)
        return self.display.screenshot(self.artefacts / name, window)

    def close(self):
        if self.tool is not None:
            end_process(self.tool, 10)
        if self.out is not None:
            self.out.close()
        for h in self.headsets:
            h.close()
        self.display.close()
        if self.link_dir is not None:
            shutil.rmtree(self.link_dir, ignore_errors=True)
        log = self.work / "debuglog.txt"
        if log.exists():
            shutil.copy(log, self.artefacts / f"{self.name}_debuglog.txt")


@pytest.fixture
def bench(tmp_path, artefacts, request):
    b = Bench(tmp_path, artefacts, name=request.node.name)
    yield b
    b.close()


def test_three_cards_name_their_headsets_and_carry_the_icon(bench):
    hs = [bench.headset("bs", "--device-type", "t3947-BS", "--mcu-ver", "BS_V1.0.0.0", "--hw-ver", "HW1.0"),
          bench.headset("pu", "--device-type", "t3947-PU", "--mcu-ver", "PU_V1.2.0.0", "--hw-ver", "HW1.0"),
          bench.headset("xx", "--device-type", "t3947-XX", "--mcu-ver", "V0.9.0.0", "--hw-ver", "HW1.0",
                        "--zek-ver", "V0.5.0.0")]
    bench.start([h.path for h in hs])
    cards = bench.cards(3)
    card = {h: bench.card_of(h) for h in hs}  # before any card moves
    for i, h in enumerate(hs):
        bench.display.move(card[h], (i % 2) * 640 + 10, (i // 2) * (CARD_H + 40) + 10)
    shot = bench.shot("bench_three_cards.png")
    # every card's title bar reads differently: it names its own port, type and versions
    bars = {bench.display.crop(c, TITLE_BAR) for c in cards}
    assert len(bars) == 3, f"title bars alike, see {shot}"
    for c in cards:
        assert bench.display.icon_size(c) == (64, 64), "a card has no application icon"


def test_escape_and_window_close_go_through_the_close_handling(bench):
    h = bench.headset("pu", "--device-type", "t3947-PU", "--mcu-ver", "PU_V1.0.0.0", "--hw-ver", "HW1.0")
    bench.start([h.path])
    card = bench.cards(1)[0]
    bench.display.xdotool("key", "--window", card, "Escape")
    assert wait_for(lambda: not bench.display.windows("Dialog")), "Escape did not close the card"
    main = wait_for(lambda: bench.display.windows("MainWindow"))
    assert main, "the main window did not come back after Escape"
    assert bench.display.icon_size(main[0]) == (64, 64), "the start window has no application icon"
    assert bench.log().count("DevCardDialog finished:") == 1

    # a new scan finds the headset again; its role change runs through Escape and a close request
    bench.display.click(main[0], (300, 150))
    card = bench.cards(1)[0]
    bench.display.click(card, SPOT_CONFIG_NO)
    bench.display.click(card, SPOT_DEVICE_PICTURE)
    bench.display.click(card, SPOT_TO_MASTER)
    assert wait_for(lambda: h.frames(0xA1), 10), "the upgrade did not start"
    bench.display.xdotool("key", "--window", card, "Escape")
    bench.display.request_close(card)
    bench.shot("bench_escape_during_upgrade.png", card)
    assert bench.display.windows("Dialog") == [card], "the card closed during its upgrade"
    assert wait_for(lambda: h.image.exists(), 30), "the upgrade was cut off"
    master = bench.work / "internal_upg" / "pkg" / "MASTER_HEADSET" / "HW1.0" / "MCU" / "app.bin"
    assert h.image.read_bytes() == master.read_bytes()
    # back on the main page (after the 3 s success page) the window manager's close acts as the
    # close button
    assert wait_for(lambda: near(bench.display.pixel(card, SPOT_TITLE), DARK_TITLE), 15)
    time.sleep(1.0)
    bench.display.request_close(card)
    if not wait_for(lambda: not bench.display.windows("Dialog"), 10):
        shot = bench.shot("bench_close_request_refused.png", card)
        raise AssertionError(f"the close request did not close the card (see {shot}):\n{bench.log()[-3000:]}")
    main = wait_for(lambda: bench.display.windows("MainWindow"))
    assert main, "the main window did not come back"
    bench.display.request_close(main[0])
    assert bench.tool.wait(15) == 0
    assert bench.log().count("DevCardDialog finished:") == 2
    assert not (bench.work / "settings" / "tmp").exists()


def test_unplug_while_idle_shows_disconnected(bench):
    # a link that the headset removes as it hangs up: the pty's number may be reused at once
    link = bench.short_link()
    h = bench.headset("pu", "--device-type", "t3947-PU", "--mcu-ver", "PU_V1.0.0.0", "--hw-ver", "HW1.0",
                      "--link", str(link))
    h.path = str(link)
    bench.start([h.path])
    card = bench.cards(1)[0]
    bench.shot("bench_card_before_unplug.png", card)
    os.kill(h.proc.pid, signal.SIGUSR1)
    assert wait_for(lambda: f"{h.path} disconnected" in bench.log(), 10), "the card did not see the unplug"
    # The log line comes before the repaint: a slow build (a sanitizer) may still be drawing the
    # title bar, so its picture counts once it no longer changes.
    crops = [bench.display.crop(card, TITLE_BAR)]
    assert wait_for(lambda: crops.append(bench.display.crop(card, TITLE_BAR)) or crops[-1] == crops[-2], 10)
    before = crops[-1]
    bench.shot("bench_card_unplugged.png", card)
    # "YES" is disabled: the card stays on its question (dark title bar) and nothing is tried
    bench.display.click(card, SPOT_CONFIG_YES)
    time.sleep(0.5)
    assert near(bench.display.pixel(card, SPOT_TITLE), DARK_TITLE)
    assert bench.display.crop(card, TITLE_BAR) == before
    assert "Uart Construct! port:" + h.path not in bench.log().split(f"{h.path} disconnected", 1)[1]


def probe_timeouts(log, port):
    return log.count(f"{port} TimeOut")


def test_silent_port_is_found_after_it_comes_back(bench):
    # the cradle's port is a link: taking it away and back is an unplug and re-plug of the adapter
    link = bench.short_link()
    h = bench.headset("late", "--device-type", "t3947-BS", "--hw-ver", "HW1.0", "--fault", "silent",
                      "--link", str(link))
    bench.start([str(link)])
    assert wait_for(lambda: probe_timeouts(bench.log(), link) == 4, 15), bench.log()[-2000:]
    os.kill(h.proc.pid, signal.SIGUSR2)  # powered now, but the port had its passes
    time.sleep(3)
    assert not bench.display.windows("Dialog")
    assert probe_timeouts(bench.log(), link) == 4
    target = os.readlink(link)
    link.unlink()
    time.sleep(2.5)  # at least one pass without the port
    link.symlink_to(target)
    card = bench.cards(1)[0]
    bench.shot("bench_late_headset_found_after_replug.png", card)


def test_silent_port_is_found_after_a_click(bench):
    h = bench.headset("late", "--device-type", "t3947-PU", "--hw-ver", "HW1.0", "--fault", "silent")
    bench.start([h.path])
    main = wait_for(lambda: bench.display.windows("MainWindow"))
    assert wait_for(lambda: probe_timeouts(bench.log(), h.path) == 4, 15), bench.log()[-2000:]
    os.kill(h.proc.pid, signal.SIGUSR2)
    time.sleep(3)
    assert not bench.display.windows("Dialog"), "the silent port was probed past its passes"
    bench.display.click(main[0], (300, 150))  # while the scan still runs
    card = bench.cards(1)[0]
    assert "Already started!" in bench.log()
    bench.shot("bench_late_headset_found_after_click.png", card)


def records(work):
    with open(work / "records" / "service.csv", newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def test_failures_name_their_cause_and_everything_is_recorded(bench):
    ok = bench.headset("ok", "--device-type", "t3947-BS", "--mcu-ver", "BS_V1.0.0.0", "--hw-ver", "HW1.0")
    # HW2.0 is not in the package: no image for it
    nopkg = bench.headset("nopkg", "--device-type", "t3947-PU", "--mcu-ver", "PU_V1.0.0.0", "--hw-ver", "HW2.0",
                          "--e2-silent")
    cut = bench.headset("cut", "--device-type", "t3947-PU", "--mcu-ver", "PU_V1.0.0.0", "--hw-ver", "HW1.0",
                        "--upg-hangup-block", "2")
    pkg = bench.work / "internal_upg" / "pkg" / "T3946_upg.ini"
    pkg.write_text(pkg.read_text().replace("list=HW1.0", "list=HW1.0%HW2.0") +
                   "[HW2.0]\nPU_MCU_APP=PU_V2.0.0.0\nPU_ZEK_APP=V0.0.0.0\nBS_MCU_APP=BS_V3.0.0.0\nBS_ZEK_APP=V0.0.0.0\n")
    bench.start([ok.path, nopkg.path, cut.path])
    bench.cards(3)
    card = {h: bench.card_of(h) for h in (ok, nopkg, cut)}
    for i, h in enumerate((ok, nopkg, cut)):
        bench.display.move(card[h], (i % 2) * 640 + 10, (i // 2) * (CARD_H + 40) + 10)

    bench.display.click(card[ok], SPOT_CONFIG_YES)
    bench.display.click(card[nopkg], SPOT_CONFIG_YES)
    bench.display.click(card[cut], SPOT_CONFIG_NO)
    bench.display.click(card[cut], SPOT_DEVICE_PICTURE)
    bench.display.click(card[cut], SPOT_TO_MASTER)
    assert wait_for(lambda: "configuration failed: the device did not answer command 0xE2" in bench.log(), 10)
    bench.shot("bench_configuration_failed_cause.png", card[nopkg])
    assert wait_for(lambda: f"upgrade failed: port {cut.path} failed" in bench.log(), 20), bench.log()[-2000:]
    time.sleep(0.6)
    bench.shot("bench_upgrade_failed_unplugged.png", card[cut])

    # back on the configuration question (3 s failure page), the slave card tries a role change
    time.sleep(3)
    bench.display.click(card[nopkg], SPOT_CONFIG_NO)
    bench.display.click(card[nopkg], SPOT_DEVICE_PICTURE)
    bench.display.click(card[nopkg], SPOT_TO_MASTER)
    missing = (f"package folder missing: {os.path.realpath(bench.work)}/internal_upg/pkg/MASTER_HEADSET/HW2.0/MCU"
               ' (hardware version "HW2.0")')
    assert wait_for(lambda: "upgrade failed: " + missing in bench.log(), 10), bench.log()[-2000:]
    time.sleep(0.6)
    bench.shot("bench_upgrade_failed_missing_file.png", card[nopkg])

    # the master, configured meanwhile, changes its role to slave
    assert wait_for(lambda: near(bench.display.pixel(card[ok], SPOT_TITLE), DARK_TITLE), 10)
    bench.display.click(card[ok], (PAGE[0] + 323 + 50, PAGE[1] + 56 + 15))
    bench.display.click(card[ok], SPOT_TO_SLAVE)
    assert wait_for(lambda: ok.image.exists(), 30), "the slave image did not arrive"
    assert wait_for(lambda: len(records(bench.work)) == 5, 10)
    bench.shot("bench_after_all.png")

    rows = records(bench.work)
    by = {(r["port"], r["operation"], r["result"]): r for r in rows}
    assert set(by) == {(ok.path, "configuration", "ok"), (ok.path, "role change to slave", "ok"),
                       (nopkg.path, "configuration", "failed"), (nopkg.path, "role change to master", "failed"),
                       (cut.path, "role change to master", "failed")}, rows
    change = by[(ok.path, "role change to slave", "ok")]
    assert (change["type_before"], change["type_after"]) == ("t3947-BS", "t3947-PU")
    assert (change["mcu_before"], change["mcu_after"]) == ("BS_V1.0.0.0", "PU_V2.0.0.0")
    assert change["hw_before"] == change["hw_after"] == "HW1.0" and change["cause"] == ""
    failed = by[(nopkg.path, "role change to master", "failed")]
    assert failed["cause"].startswith("package folder missing: ") and failed["cause"].endswith(
        '/internal_upg/pkg/MASTER_HEADSET/HW2.0/MCU (hardware version "HW2.0")'), failed["cause"]
    assert failed["type_after"] == failed["mcu_after"] == ""  # unknown after a failed upgrade
    assert by[(nopkg.path, "configuration", "failed")]["cause"] == "the device did not answer command 0xE2"
    assert by[(cut.path, "role change to master", "failed")]["cause"] == f"port {cut.path} failed (headset unplugged?)"
    for r in rows:
        # ISO 8601 with its zone, and a duration in seconds
        assert r["time"][10] == "T" and (r["time"].endswith("Z") or r["time"][-6] in "+-"), r["time"]
        assert float(r["duration_s"]) >= 0
    header = (bench.work / "records" / "service.csv").read_text("utf-8").splitlines()[0]
    assert header.startswith("time,port,type_before,type_after,mcu_before,mcu_after,hw_before,hw_after")


def test_permission_denied_port_gets_advice(tmp_path, artefacts):
    runner = unprivileged_runner()
    if runner is None:
        pytest.skip("no unprivileged user to run the tool as (needs setpriv and the user nobody)")
    # a folder the unprivileged user can write in (pytest's own is private to root)
    base = Path(tempfile.mkdtemp(prefix="hs-denied-", dir="/tmp"))
    try:
        work = make_workdir(base)
        open_to_everyone(base)
        # the build tree may lie below a folder the unprivileged user cannot enter
        program = copy_for_another_user(BIN, base / "bin", companions=("Font",))
        why = runnable_by(runner, program)
        if why:
            pytest.skip(why)
        b = Bench(tmp_path, artefacts, work)
        try:
            h = b.headset("locked", "--device-type", "t3947-PU", "--hw-ver", "HW1.0")
            if not runner:
                os.chmod(h.path, 0)
            b.start([h.path], runner, program)
            main = wait_for(lambda: b.display.windows("MainWindow"))
            assert main
            assert wait_for(lambda: "no permission to open the port" in b.log(), 15), b.log()[-2000:]
            # the advice comes from the main window's slot, queued behind the probe's line
            wait_for(lambda: "group of the device:" in b.log(), 15)
            log = b.log()
            assert log.count(f"{h.path}: no permission to open the port: Permission denied") == 1
            assert f"{h.path}: permission denied (Permission denied); group of the device:" in log
            time.sleep(1.2)
            b.shot("bench_permission_denied.png", main[0])
            assert not b.display.windows("Dialog")
        finally:
            b.close()
    finally:
        shutil.rmtree(base, ignore_errors=True)


def test_role_change_stopped_by_sigterm_records_the_signal_and_the_mixed_headset(bench):
    # The package offers new radio firmware too, so the role change burns the MCU, pauses 5 s
    # and would then program the radio module: SIGTERM comes in that pause.
    pkg = bench.work / "internal_upg" / "pkg" / "T3946_upg.ini"
    pkg.write_text(pkg.read_text().replace("BS_ZEK_APP=V0.0.0.0", "BS_ZEK_APP=BZ2.0"))
    assert "BS_ZEK_APP=BZ2.0" in pkg.read_text()
    pu = bench.headset("pu", "--device-type", "t3947-PU", "--mcu-ver", "PU_V1.0.0.0", "--hw-ver", "HW1.0",
                       "--upg-restart", "0.2")
    bench.start([pu.path])
    card = bench.cards(1)[0]
    time.sleep(0.5)
    bench.shot("bench_configuration_page.png", card)  # page 8 with the line of what YES writes
    bench.display.click(card, SPOT_CONFIG_NO)
    bench.display.click(card, SPOT_DEVICE_PICTURE)
    bench.display.click(card, SPOT_TO_MASTER)
    assert wait_for(lambda: "get cmd 0xA2" in bench.log(), 30), bench.log()[-2000:]
    bench.shot("bench_upgrade_page.png", card)  # page 2 with its line not to unplug or close
    assert wait_for(lambda: "get cmd 0xA4" in bench.log(), 30), bench.log()[-2000:]
    bench.tool.send_signal(signal.SIGTERM)
    assert bench.tool.wait(20) == 0
    log = bench.log()
    assert "stop requested by a signal (SIGTERM)" in log
    assert ("upgrade stopped between the MCU and the radio module: the MCU was upgraded, the radio module "
            "was not") in log, log[-2000:]
    (row,) = records(bench.work)
    assert (row["operation"], row["result"]) == ("role change to master", "stopped")
    assert row["cause"] == ("the program was ended by a signal (SIGTERM); "
                            "the MCU was upgraded, the radio module was not"), row


def test_busy_port_names_its_holder_on_the_start_window(bench):
    h = bench.headset("held", "--device-type", "t3947-PU")
    holder = subprocess.Popen(
        ["python3", "-c",
         "import fcntl, os, sys, time\n"
         "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
         "fcntl.flock(fd, fcntl.LOCK_EX)\nprint('held', flush=True)\ntime.sleep(60)\n", h.path],
        stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"held\n"
        bench.start([h.path])
        main = wait_for(lambda: bench.display.windows("MainWindow"))
        assert main
        line = f"{h.path}: in use by process {holder.pid} (python3)"
        assert wait_for(lambda: line in bench.log(), 15), bench.log()[-2000:]
        log = bench.log()
        assert log.count(line) == 1 and "no permission" not in log and "permission denied" not in log
        time.sleep(1.2)
        bench.shot("bench_start_window_busy_port.png", main[0])
        assert not bench.display.windows("Dialog")
    finally:
        end_process(holder)
