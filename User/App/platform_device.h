#pragma once
// What only the operating system knows about the device node behind a serial port.

#include <QString>

// Names the device node at `path`; another device that takes the same name (an adapter
// unplugged and plugged in again) gives another text. Empty when there is no such device.
QString device_node_identity(const QString &path);

// The group that may read and write the device at `path` and that a user can join (not
// root's); empty when there is none, or the system has no such groups.
QString device_access_group(const QString &path);
