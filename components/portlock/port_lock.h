#pragma once
// An exclusive advisory lock on an open serial device, so that a second program (ZP4 or the
// headset tool, root included, whom TIOCEXCL does not stop) cannot take a port in use, and
// the process that holds a port when an open is refused.

#include <string>

// Takes the lock on fd without waiting. False when another open of the device holds it.
bool LockPortExclusive(int fd);

// A process that holds the device: its id and command name.
struct PortHolder {
    long Pid = 0; // 0: not known
    std::string Name;
};

// The holder of the lock on device (links followed), as the system lists it.
PortHolder FindPortHolder(const std::string &device);

// "process 1234 (ZP4)", or an empty text when the holder is not known.
std::string DescribePortHolder(const PortHolder &holder);
