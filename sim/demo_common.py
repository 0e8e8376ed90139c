"""What the demo's parts share: their failure, their output line and bounded waiting."""

import os
import pwd
import shutil
import signal
import subprocess

from sim.procs import poll


class DemoFailed(Exception):
    """A check of the demo failed; the text says which."""


def say(text):
    print("demo: " + text, flush=True)


def wait_for(what, pred, timeout):
    """The first true value of pred(), polled every 0.1 s; DemoFailed after `timeout` seconds."""
    value = poll(pred, timeout)
    if not value:
        raise DemoFailed(f"timed out after {timeout:.0f} s waiting for {what}")
    return value


def random_image(out, stem, size, base):
    """`size` random bytes in out/<stem>.bin and as Intel HEX at address `base` (objcopy) in
    out/<stem>.hex; returns the bytes."""
    data = os.urandom(size)
    (out / f"{stem}.bin").write_bytes(data)
    subprocess.run(["objcopy", "-I", "binary", "-O", "ihex", "--change-addresses", hex(base),
                    str(out / f"{stem}.bin"), str(out / f"{stem}.hex")], check=True, capture_output=True, timeout=30)
    return data


def stop_on_sigterm():
    """SIGTERM ends a demo part like a failure, so that it ends its own processes on the way out."""
    def handler(signum, frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, handler)


def unprivileged_runner():
    """The command prefix that runs a program as a user who may not open our ptys: [] when we
    are not root (the pty is then made unreadable instead), setpriv to nobody when we are, None
    when there is no such way."""
    if os.geteuid() != 0:
        return []
    if shutil.which("setpriv") is None:
        return None
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        return None
    return ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups"]


def copy_for_another_user(program, folder, companions=()):
    """A copy of `program`, with the files or folders named in `companions` that lie beside
    it, in `folder`, which every user may enter: a program started as another user cannot be
    run from the build tree when the clone lies below a folder only its owner may enter (a home
    folder of mode 0700). Returns the copy's path."""
    program = os.path.realpath(program)
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o755)
    copy = os.path.join(folder, os.path.basename(program))
    shutil.copy2(program, copy)
    for name in companions:
        source = os.path.join(os.path.dirname(program), name)
        if os.path.isdir(source):
            shutil.copytree(source, os.path.join(folder, name), dirs_exist_ok=True)
        elif os.path.exists(source):
            shutil.copy2(source, folder)
    for root, dirs, files in os.walk(folder):
        for d in dirs:
            os.chmod(os.path.join(root, d), 0o755)
        for f in files:
            path = os.path.join(root, f)
            os.chmod(path, 0o755 if os.access(path, os.X_OK) else 0o644)
    return copy


def runnable_by(runner, program, **kw):
    """Why the user of `runner` (a command prefix, or `preexec_fn` in kw) cannot run
    `program` (a folder above it it may not enter, say), or "" when it can."""
    p = subprocess.run([*runner, "test", "-x", program], capture_output=True, timeout=30, **kw)
    if p.returncode == 0:
        return ""
    return f"the unprivileged user cannot run {program} (a folder above it is closed to it)"


def open_to_everyone(folder):
    """Lets the unprivileged user read and write everything below `folder`."""
    for root, dirs, files in os.walk(folder):
        os.chmod(root, 0o777)
        for f in files:
            os.chmod(os.path.join(root, f), 0o666)
