"""Every fenced block of README.md whose info string is "sh test" runs, as it stands, in a new
bash (errexit, pipefail) started in the clone's root, with the built programs first on PATH and
sim importable, as the README's setup line gives them. A block that fails, or that does not end
within its bound, fails its case; whatever a block left running is ended with it."""

import os
import re
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

REPO = Path(os.environ.get("REPO_ROOT", Path(__file__).resolve().parents[2]))
MARK = "sh test"
BLOCK_TIMEOUT_S = 180
FENCE = re.compile(r"^```(?P<info>[^\n`]*)\n(?P<body>.*?)^```\s*$", re.M | re.S)
HEADING = re.compile(r"^#+ +(.*)$", re.M)


def marked_blocks(text):
    """(case name, body) of each marked block; the name is the heading above it, numbered
    when a heading has several."""
    blocks = []
    for m in FENCE.finditer(text):
        if m.group("info").strip() != MARK:
            continue
        headings = HEADING.findall(text, 0, m.start())
        title = re.sub(r"[^a-z0-9]+", "_", (headings[-1] if headings else "top").lower()).strip("_")
        blocks.append((title, m.group("body")))
    seen = {}
    named = []
    for title, body in blocks:
        seen[title] = seen.get(title, 0) + 1
        named.append((title if seen[title] == 1 else f"{title}_{seen[title]}", body))
    return named


BLOCKS = marked_blocks((REPO / "README.md").read_text(encoding="utf-8"))


def test_the_readme_has_marked_blocks():
    # A renamed marker would silently run nothing.
    assert len(BLOCKS) >= 4, [name for name, _ in BLOCKS]


def program_dirs():
    dirs = []
    for var in ("ZP4_BIN", "T3947_BIN"):
        if os.environ.get(var):
            dirs.append(str(Path(os.environ[var]).parent))
    return dirs


@pytest.mark.parametrize("body", [b for _, b in BLOCKS], ids=[n for n, _ in BLOCKS])
def test_readme_block(body, tmp_path):
    if "T3947_Headset_Config" in body and not os.environ.get("T3947_BIN"):
        pytest.skip("the headset tool is not built")
    for tool in ("srec_cat",):
        if tool in body and shutil.which(tool) is None:
            pytest.skip(f"needs {tool}")
    env = dict(os.environ, PYTHONPATH=str(REPO), TMPDIR=str(tmp_path),
               PATH=os.pathsep.join(program_dirs() + [os.environ.get("PATH", "")]))
    script = tmp_path / "block.sh"
    script.write_text("set -euo pipefail\n" + body)
    log = tmp_path / "block.log"
    # Output to a file, not a pipe: a process the block leaves in the background keeps a pipe
    # open after the block ended.
    with open(log, "wb") as out:
        proc = subprocess.Popen(["bash", str(script)], cwd=REPO, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True)
        try:
            proc.wait(timeout=BLOCK_TIMEOUT_S)
            timed_out = False
        except subprocess.TimeoutExpired:
            timed_out = True
        finally:
            # The block runs in a session of its own: end what it left behind (its group only).
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
    text = log.read_text(encoding="utf-8", errors="replace")
    assert not timed_out, f"the block did not end within {BLOCK_TIMEOUT_S} s:\n{body}\n--- output:\n{text}"
    assert proc.returncode == 0, f"exit status {proc.returncode}:\n{body}\n--- output:\n{text}"
