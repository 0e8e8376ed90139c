#pragma once
// What an operator can do about a serial device they may not open (POSIX): the advice that
// fits the case, from the device's group, whether the project's udev rule covers the device
// (USB serial adapters: ttyUSB*, ttyACM*) and whether the rule is installed.

#include <string>
#include <vector>

// The folders udev reads rules from, the administrator's first.
const std::vector<std::string> &UdevRuleFolders();

// One line of advice for device, given the folders to look for the rule in; empty when the
// device cannot be looked at.
std::string PortPermissionAdvice(const std::string &device,
                                 const std::vector<std::string> &ruleFolders = UdevRuleFolders());
