"""Command handlers of the virtual headset, keyed by MXP command byte."""

HANDLERS = {}


def command(cmd):
    """Registers the decorated function as the handler of MXP command `cmd`."""

    def register(fn):
        if cmd in HANDLERS:
            raise ValueError(f"command 0x{cmd:02X} already has a handler: {HANDLERS[cmd].__name__}")
        HANDLERS[cmd] = fn
        return fn

    return register
