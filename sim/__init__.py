"""Virtual devices for the headset tool and ZP4: real serial I/O over ptys, no hardware."""
