"""The headset tool's part of the demo: two virtual headsets, the real tool under a virtual X
display, and an operator who clicks the cards.

    python3 -m sim.demo_headsets --tool BIN --out DIR [--wait SECONDS]

1. Fills DIR/work with settings and a demo upgrade package (sim.demo_package).
2. Starts a master headset (t3947-BS) and a slave headset (t3947-PU, with its radio module)
   on ptys, and Xvfb.
3. Runs the tool in DIR/work with T3947_EXTRA_PORTS naming both ptys, waits for both cards
   in debuglog.txt and on the screen, and places them side by side.
4. On the master's card: "YES" to the configuration question; the headset must receive 0xE2
   with the settings' radio defaults flag and country code, then 0xF1.
5. On the slave's card: "NO" to the configuration question, the device picture, then the
   master side of the role page: the change of role burns the master MCU image and programs
   the radio module with the master .spihex image. The headset's received MCU image and its
   radio flash are compared with the package files.
6. A third headset (t3947-PU, hardware HW9.9, which the package does not know) sits on a
   cradle link: its role change fails and the failure page names the missing package folder;
   then it is unplugged and its card shows that it is disconnected.
7. A fourth headset sits silent in its cradle while the tool scans; after all cards closed it
   is powered on, and one click on the start window finds it.
8. Closes the cards and the main window; the tool must end with status 0. records/service.csv
   (read with csv) holds one line per configuration and role change, with the failure's cause.
9. Starts the tool once more as a user who may not open a headset's port (nobody through
   setpriv when the demo runs as root): the start window names the port and the advice.

Screenshots (DIR/*.png), the headsets' recordings, the service record, the tool's debuglog.txt and stdout are kept
in DIR. Exits 0 when every check passed, 1 otherwise (the failed check is printed).
"""

import argparse
import csv
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from sim import demo_package
from sim.demo_common import (DemoFailed, copy_for_another_user, open_to_everyone, runnable_by, stop_on_sigterm,
                              unprivileged_runner, wait_for)
from sim.demo_x11 import (CARD_H, CARD_W, MASTER_RED, PAGE, SLAVE_BLUE, SPOT_CARD_CLOSE, SPOT_CONFIG_NO,
                          SPOT_CONFIG_YES, SPOT_MAIN_CLOSE, SPOT_ROLE_BUTTON, SPOT_ROLE_BUTTON_FILL, SPOT_TO_MASTER,
                          Display)
from sim.procs import end_process
from sim.vheadset import recorded_events

REPO = Path(__file__).resolve().parents[1]
RADIO_FLASH_BYTES = 0x200000  # the virtual module's QSPI flash, dumped from offset 0
UPG_RESTART_S = "0.5"
RESULT_PAGE_S = 3.0
SPOT_PROGRESS_START = (PAGE[0] + 65 + 3, PAGE[1] + 188 + 11)  # inside the bar's left end
PROGRESS_BLUE = (24, 103, 208)  # the card keeps its success page this long before page 0


def near(rgb, want, tolerance=40):
    return all(abs(a - b) <= tolerance for a, b in zip(rgb, want))


def found_ports(log_text):
    """The ports of the devices the probe found, in the order it found them ("<port> MSG:
    <type>" lines of debuglog.txt). Cards open in that order, each 20 pixels right of the one
    before; it is the order the answers came in, so on a busy machine a later port's card
    may be the first."""
    ports = []
    for line in log_text.splitlines():
        if " MSG: t3947-" in line:
            port = line.split(" MSG: ")[0].strip()
            if port not in ports:
                ports.append(port)
    return ports


class Headset:
    """A virtual headset process of our own, ended by its pid."""

    def __init__(self, out, name, device_type, mcu_ver, max_seconds, hw_ver=demo_package.HW_VER, extra=()):
        self.name = name
        self.record = out / f"{name}.jsonl"
        self.image = out / f"{name}_mcu_received.bin"
        self.flash = out / f"{name}_radio_flash.bin"
        self.record.unlink(missing_ok=True)
        self.stderr = open(out / f"{name}.stderr", "wb")
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "sim.vheadset", "--device-type", device_type, "--mcu-ver", mcu_ver,
             "--hw-ver", hw_ver, "--zek-ver", "V1.0.0.0", "--record", str(self.record),
             "--upg-image-out", str(self.image), "--zek-flash-out", str(self.flash),
             "--upg-restart", UPG_RESTART_S, "--max-seconds", str(max_seconds), *extra],
            cwd=REPO, stdout=subprocess.PIPE, stderr=self.stderr, text=True)
        self.path = self.proc.stdout.readline().strip()
        if "--link" in extra:
            self.path = extra[extra.index("--link") + 1]  # the tool sees the cradle's link
        if not self.path:
            raise DemoFailed(f"the virtual headset {name} did not start (see {out / (name + '.stderr')})")

    def events(self, event=None, cmd=None):
        return recorded_events(self.record, event, cmd)

    def close(self):
        end_process(self.proc, 10)
        self.stderr.close()


class Demo:
    def __init__(self, tool, out, wait_s):
        self.tool_bin, self.out, self.wait_s = tool, Path(out), wait_s
        self.work = self.out / "work"
        self.shots = []
        self.facts = []
        self.display = self.tool = self.stdout = self.bs_card = self.pu_card = self.links = None
        self.headsets = []

    def say(self, text):
        print("demo: " + text, flush=True)

    def fact(self, text):
        """A checked result, said now and repeated in the summary."""
        self.say(text)
        self.facts.append(text)

    def shot(self, name, what):
        path = self.display.screenshot(self.out / name)
        self.shots.append((path, what))

    def log_text(self):
        try:
            return (self.work / "debuglog.txt").read_text("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def run(self):
        self.out.mkdir(parents=True, exist_ok=True)
        if self.work.exists():
            shutil.rmtree(self.work)
        pkg = demo_package.build(self.work)
        self.say(f"upgrade package and settings written to {self.work}")
        limit = int(self.wait_s * 6 + 60)  # the headsets end by themselves should we be killed
        self.bs = Headset(self.out, "master_bs", "t3947-BS", "BS_V1.0.0.0", limit)
        self.headsets.append(self.bs)
        self.pu = Headset(self.out, "slave_pu", "t3947-PU", "PU_V1.0.0.0", limit)
        self.headsets.append(self.pu)
        # Cradle links in a short folder: a port name travels in 64 bytes, and a pty's number
        # may be taken by another program's pty at once after an unplug, a link's name is not.
        self.links = Path(tempfile.mkdtemp(prefix="hs-demo-", dir="/tmp"))
        self.odd = Headset(self.out, "unknown_hw", "t3947-PU", "PU_V1.0.0.0", limit, hw_ver="HW9.9",
                           extra=("--link", str(self.links / "cradle3")))
        self.headsets.append(self.odd)
        self.late = Headset(self.out, "late_powered", "t3947-BS", "BS_V1.0.0.0", limit,
                            extra=("--fault", "silent", "--link", str(self.links / "cradle4")))
        self.headsets.append(self.late)
        self.say(f"virtual master headset on {self.bs.path}, virtual slave headset on {self.pu.path}, "
                 f"a slave of unknown hardware on {self.odd.path}, a headset not yet powered on {self.late.path}")
        self.display = Display()
        self.say(f"Xvfb on display {self.display.name}")

        env = self.display.env()
        env["T3947_EXTRA_PORTS"] = ":".join(h.path for h in self.headsets)
        self.stdout = open(self.out / "tool_stdout.txt", "wb")
        self.tool = subprocess.Popen([self.tool_bin], cwd=self.work, env=env, stdout=self.stdout,
                                     stderr=subprocess.STDOUT)
        cards = self.wait_cards()
        by_port = self.card_ports(len(cards))
        self.bs_card = cards[by_port.index(self.bs.path)]
        self.pu_card = cards[by_port.index(self.pu.path)]
        self.odd_card = cards[by_port.index(self.odd.path)]
        self.display.move(self.bs_card, 20, 60)
        self.display.move(self.pu_card, 20 + CARD_W + 20, 60)
        self.display.move(self.odd_card, 20, 60 + CARD_H + 20)
        time.sleep(0.5)
        self.shot("1_cards_configure_question.png", "three cards on their first page, the configuration question; "
                  "each title bar names its port, device type and versions")

        self.configure(self.bs_card, pkg)
        self.change_role(self.pu_card, pkg)
        self.failure_and_unplug(self.odd_card)
        self.close_all(self.bs_card, self.pu_card, self.odd_card)
        self.late_headset()
        self.service_record()
        self.permission_denied()

    def wait_cards(self, n=3):
        wait_for(f"{n} 'Add a DevCardDialog' lines in debuglog.txt",
                 lambda: self.log_text().count("Add a DevCardDialog:") >= n or self.tool_ended(), self.wait_s)
        if self.tool.poll() is not None:
            raise DemoFailed(f"the tool ended with status {self.tool.returncode} before its cards opened")
        cards = wait_for(f"{n} card windows on the screen", lambda: len(self.display.windows("Dialog")) == n
                         and self.display.windows("Dialog"), self.wait_s)
        wait_for("the main window to hide", lambda: not self.display.windows("MainWindow"), self.wait_s)
        # Cards open in the order of the devices found, each 20 pixels right of the one before.
        cards.sort(key=lambda w: self.display.position(w)[0])
        self.say(f"{n} cards are open (debuglog.txt: {n} x 'Add a DevCardDialog')")
        return cards

    def card_ports(self, n):
        """Ports of the cards in the order they opened."""
        ports = found_ports(self.log_text())
        if len(ports) != n or set(ports) != {self.bs.path, self.pu.path, self.odd.path}:
            raise DemoFailed(f"debuglog.txt names the devices {ports}, not the three powered headsets")
        return ports

    def tool_ended(self):
        return self.tool.poll() is not None

    def configure(self, card, pkg):
        self.say("master card: click 'YES' on 'Configure the headset'")
        self.display.click(card, SPOT_CONFIG_YES)
        wait_for("0xF1 at the master headset", lambda: self.bs.events("rx", 0xF1), self.wait_s)
        self.shot("2_master_configured.png", "master card: the configuration's progress page")
        e2 = self.bs.events("config_e2")
        if len(e2) != 1:
            raise DemoFailed(f"the master headset received {len(e2)} configuration commands 0xE2")
        flag, country = e2[0]["flag"], e2[0]["country"]
        if (flag, country) != (pkg["radio_defaults_flag"], pkg["country_code"]):
            raise DemoFailed(f"0xE2 carried flag {flag} and country code 0x{country:02X}, the settings say "
                             f"{pkg['radio_defaults_flag']} and 0x{pkg['country_code']:02X}")
        if self.pu.events("config_e2"):
            raise DemoFailed("the slave headset was configured too")
        self.fact(f"master headset received 0xE2: radio defaults flag {flag}, country code 0x{country:02X} "
                 f"(settings: CountryCodeChose=JP, JP={pkg['country_code']:X}), then 0xF1")

    def page0_role_colour(self, card):
        return self.display.pixel(card, SPOT_ROLE_BUTTON_FILL)

    def change_role(self, card, pkg):
        self.say("slave card: click 'NO' on 'Configure the headset', then the 'Slave Headset' picture")
        self.display.click(card, SPOT_CONFIG_NO)
        wait_for("the blue 'Slave Headset' button on the slave card",
                 lambda: near(self.page0_role_colour(card), SLAVE_BLUE), 10)
        # The master card shows its success page for a while, then its main page.
        wait_for("the red 'Master Headset' button on the master card",
                 lambda: near(self.page0_role_colour(self.bs_card), MASTER_RED), RESULT_PAGE_S + 10)
        self.shot("3_main_pages.png", "both cards on their main page: master (red) and slave (blue)")
        self.display.click(card, SPOT_ROLE_BUTTON)
        self.shot("4_slave_role_page.png", "slave card: the role page, slave side selected")
        self.say("slave card: click the master side of the role page (change of role to master)")
        self.display.click(card, SPOT_TO_MASTER)
        wait_for("the upgrade to start at the slave headset (0xA1)", lambda: self.pu.events("rx", 0xA1), 10)
        # The shot is taken while the bar grows: its left end is blue and the upgrade still runs.
        wait_for("the upgrade page's progress bar to move",
                 lambda: near(self.display.pixel(card, SPOT_PROGRESS_START), PROGRESS_BLUE), 10)
        self.shot("5_slave_upgrading.png", "slave card: the upgrade page with its progress bar, during the upgrade")
        if self.pu.events("zek_end"):
            raise DemoFailed("the upgrade screenshot came after the upgrade's end")
        wait_for("the radio module to be handed back (0xA4 after the radio programming)",
                 lambda: self.pu.events("zek_end"), self.wait_s * 2)
        wait_for("the red 'Master Headset' button on the former slave card",
                 lambda: near(self.page0_role_colour(card), MASTER_RED), RESULT_PAGE_S + 10)
        time.sleep(0.5)
        self.shot("6_after_role_change.png", "former slave card on its main page as a master headset")
        self.fact("the former slave card came back to its main page showing the red 'Master Headset' button")

        master = pkg["roles"]["bs"]
        mcu_file = Path(master["mcu_image"])
        got = self.pu.image.read_bytes() if self.pu.image.exists() else b""
        if got != mcu_file.read_bytes():
            raise DemoFailed(f"the MCU image the slave headset received ({len(got)} bytes, {self.pu.image}) "
                             f"differs from {mcu_file}")
        self.fact(f"slave headset received the master MCU image: {len(got)} bytes, equal to {mcu_file.name}")
        flash = self.pu.flash.read_bytes() if self.pu.flash.exists() else b""
        want = demo_package.spihex_flash(master["radio_image"], RADIO_FLASH_BYTES)
        if flash != want:
            first = next((i for i in range(min(len(flash), len(want))) if flash[i] != want[i]), None)
            raise DemoFailed(f"the radio flash of the slave headset ({len(flash)} bytes, {self.pu.flash}) differs "
                             f"from {Path(master['radio_image']).name} (first difference at {first})")
        runs = ", ".join(f"{n} bytes at {a}" for a, n in master["radio_runs"].items())
        self.fact(f"slave headset's radio flash equals {Path(master['radio_image']).name} ({runs}; "
                 f"erased 0xFF elsewhere in its {RADIO_FLASH_BYTES // 1024} KiB)")

    def failure_and_unplug(self, card):
        self.say("unknown-hardware card: 'NO', the device picture, then the master side (change of role)")
        self.display.click(card, SPOT_CONFIG_NO)
        self.display.click(card, SPOT_ROLE_BUTTON)
        self.display.click(card, SPOT_TO_MASTER)
        want = "upgrade failed: package folder missing: " + str(Path(self.work).resolve() / "internal_upg")
        wait_for("the failure's cause in debuglog.txt", lambda: want in self.log_text(), self.wait_s)
        time.sleep(1.0)  # the card's pause before its failure page
        self.shot("7_upgrade_failed_with_cause.png", "unknown-hardware card: the retry question and, below it, "
                  "the cause (package folder missing)")
        line = next(l for l in self.log_text().splitlines() if want in l)
        self.fact(f"debuglog.txt: \"{line.strip()}\"")
        self.say("unknown-hardware headset: unplugged (its cradle link goes)")
        os.kill(self.odd.proc.pid, signal.SIGUSR1)
        wait_for("the card to see the unplug", lambda: f"{self.odd.path} disconnected" in self.log_text(), 10)
        time.sleep(0.5)
        self.shot("8_card_unplugged.png", "unknown-hardware card after the unplug: 'Disconnected' in its title bar, "
                  "'YES' greyed out")
        self.fact(f"the card of {self.odd.path} shows that it is disconnected")

    def close_all(self, *cards):
        for card in cards:
            self.display.click(card, SPOT_CARD_CLOSE)
        wait_for("the cards to close", lambda: not self.display.windows("Dialog"), 10)
        main = wait_for("the main window to come back", lambda: self.display.windows("MainWindow"), 10)
        time.sleep(1.2)
        self.shot("9_main_window_again.png", "the main window after the last card closed")
        self.main_window = main[0]

    def late_headset(self):
        self.say("the silent headset is powered on now; one click on the start window scans again")
        os.kill(self.late.proc.pid, signal.SIGUSR2)
        self.display.click(self.main_window, (300, 150))
        # the two headsets of the first cards are still there and come back as well
        cards = wait_for("cards for the three headsets still plugged in",
                         lambda: len(self.display.windows("Dialog")) == 3 and self.display.windows("Dialog"),
                         self.wait_s)
        time.sleep(0.5)
        self.shot("10_late_headset_found.png", "after one click: the late-powered headset's card on top (cradle4), "
                  "the other two headsets' cards behind it")
        if f"{self.late.path} MSG: t3947-BS" not in self.log_text():
            raise DemoFailed("the late-powered headset was not found")
        self.fact(f"the headset powered after the first scan ({self.late.path}) was found with one click")
        for card in sorted(cards, key=lambda w: -self.display.position(w)[0]):  # the top one first
            self.display.click(card, SPOT_CARD_CLOSE)
        main = wait_for("the main window to come back", lambda: self.display.windows("MainWindow"), 10)
        self.display.click(main[0], SPOT_MAIN_CLOSE)
        try:
            rc = self.tool.wait(15)
        except subprocess.TimeoutExpired:
            raise DemoFailed("the tool did not end after its main window was closed") from None
        if rc != 0:
            raise DemoFailed(f"the tool ended with status {rc}")
        self.fact("cards and main window closed by their buttons; the tool ended with status 0")

    def permission_denied(self):
        """A second start of the tool, as a user who may not open the headset's port."""
        runner = unprivileged_runner()
        if runner is None:
            self.say("no unprivileged user to run the tool as (setpriv, nobody): permission advice not shown")
            return
        limit = int(self.wait_s * 2 + 30)
        locked = Headset(self.out, "locked", "t3947-PU", "PU_V1.0.0.0", limit)
        self.headsets.append(locked)
        if not runner:
            os.chmod(locked.path, 0)
        base = Path(tempfile.mkdtemp(prefix="hs-demo-denied-", dir="/tmp"))
        try:
            work = base / "work"
            demo_package.build(work)
            open_to_everyone(base)
            tool_bin = copy_for_another_user(self.tool_bin, base / "bin", companions=("Font",))
            why = runnable_by(runner, tool_bin)
            if why:
                self.say(f"{why}: permission advice not shown")
                return
            env = dict(self.display.env(), T3947_EXTRA_PORTS=locked.path)
            with open(self.out / "tool_stdout_denied.txt", "wb") as out:
                tool = subprocess.Popen([*runner, tool_bin], cwd=work, env=env, stdout=out,
                                        stderr=subprocess.STDOUT)
                try:
                    log = work / "debuglog.txt"
                    wait_for("the permission advice in debuglog.txt",
                             lambda: log.exists() and "permission denied (" in log.read_text("utf-8", "replace"),
                             self.wait_s)
                    main = wait_for("the start window", lambda: self.display.windows("MainWindow"), 10)
                    time.sleep(1.2)
                    path = self.display.screenshot(self.out / "11_permission_denied.png", main[0])
                    self.shots.append((path, "start window of a user who may not open the port: the status line "
                                             "names the port and the udev rule (or group) to use"))
                    lines = log.read_text("utf-8", "replace").splitlines()
                    line = next(text for text in lines if "permission denied (" in text)
                    self.fact(f"debuglog.txt of a user without access: \"{line.strip()}\"")
                    shutil.copy(log, self.out / "debuglog_denied.txt")
                finally:
                    end_process(tool, 15)
        finally:
            shutil.rmtree(base, ignore_errors=True)

    def service_record(self):
        path = self.work / "records" / "service.csv"
        try:
            with open(path, newline="", encoding="utf-8") as f:
                rows = list(csv.DictReader(f))
        except FileNotFoundError:
            raise DemoFailed(f"{path} was not written") from None
        shutil.copy(path, self.out / "service.csv")
        want = {(self.bs.path, "configuration", "ok"), (self.pu.path, "role change to master", "ok"),
                (self.odd.path, "role change to master", "failed")}
        got = {(r["port"], r["operation"], r["result"]) for r in rows}
        if got != want:
            raise DemoFailed(f"the service record holds {sorted(got)}, expected {sorted(want)}")
        for r in rows:
            after = f" -> {r['type_after']} {r['mcu_after']}" if r["type_after"] else ""
            cause = f", cause: {r['cause']}" if r["cause"] else ""
            self.fact(f"service record: {r['time']} {r['port']} {r['operation']}: {r['result']} "
                      f"({r['type_before']} {r['mcu_before']}{after}{cause}; {r['duration_s']} s)")

    def cleanup(self):
        if self.tool is not None:
            end_process(self.tool, 10)
        if self.stdout is not None:
            self.stdout.close()
        for h in self.headsets:
            h.close()
        if self.display is not None:
            self.display.close()
        if self.links is not None:
            shutil.rmtree(self.links, ignore_errors=True)
        log = self.work / "debuglog.txt"
        if log.exists():
            shutil.copy(log, self.out / "debuglog.txt")


def main():
    stop_on_sigterm()
    p = argparse.ArgumentParser(prog="python3 -m sim.demo_headsets", description=__doc__.split("\n\n")[0])
    p.add_argument("--tool", required=True, help="the T3947_Headset_Config program")
    p.add_argument("--out", required=True, help="folder for screenshots, recordings and logs")
    p.add_argument("--wait", type=float, default=60.0, help="bound in seconds on each wait (default 60)")
    args = p.parse_args()
    demo = Demo(args.tool, args.out, args.wait)
    ok = False
    try:
        demo.run()
        ok = True
    except DemoFailed as e:
        print(f"demo: FAILED: {e}", file=sys.stderr, flush=True)
    except (OSError, RuntimeError, subprocess.SubprocessError) as e:
        print(f"demo: FAILED: {type(e).__name__}: {e}", file=sys.stderr, flush=True)
    finally:
        demo.cleanup()
    out = Path(args.out)
    print("demo: summary of the headset tool's part" + ("" if ok else " (FAILED, see above)") + ":")
    for text in demo.facts:
        print(f"  - {text}")
    print("demo: screenshots:")
    for path, what in demo.shots:
        print(f"  {path}  ({what})")
    print(f"demo: headset tool log {out / 'debuglog.txt'}, its console {out / 'tool_stdout.txt'}")
    print(f"demo: frames the headsets received: {out / 'master_bs.jsonl'}, {out / 'slave_pu.jsonl'}, "
          f"{out / 'unknown_hw.jsonl'}, {out / 'late_powered.jsonl'}; service record {out / 'service.csv'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
