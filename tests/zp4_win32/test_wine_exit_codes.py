"""ZP4.exe under wine ends with the same codes as the native program. Wine hands the exit
status to the shell modulo 256, as POSIX does, so 1000..1006 arrive as 232..238."""

import os
import subprocess

import pytest

ZP4 = os.environ.get("ZP4_BIN", "")
pytestmark = pytest.mark.skipif(not os.environ.get("ZP4_UNDER_WINE"), reason="runs ZP4.exe under wine only")

CASES = [
    # arguments, full code, a line the console must show
    ([], 1000, "# Syntax: "),
    (["/C=1", "/B=x"], 1001, "### Error in paramter /B=?? ###"),
    (["/I=prog.hex"], 1002, "Comport setting: /c=<comport> is not defined!!"),
    (["/C=7"], 1003, "Input file setting: /i=<filename> not defined!!"),
    (["/C=7", "/T=3", "/DUMP=1"], 48, "0048  This type is not unsupported anymore"),
    # COM9 has no device behind it in the prefix
    (["/C=9", "/T=12", "/DUMP=1"], 3, "0003  Not able to open serial communication port"),
]


@pytest.mark.parametrize("args,code,line", CASES)
def test_exit_code_reaches_the_shell_modulo_256(tmp_path, args, code, line):
    (tmp_path / "prog.hex").write_text(":00000001FF\n")
    env = {k: v for k, v in os.environ.items() if k != "ZP4_COM_DIR"}
    p = subprocess.run([ZP4, *args], cwd=tmp_path, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=120)
    out = p.stdout.decode("utf-8", "replace")
    assert p.returncode == code % 256, out
    assert line in out
