#pragma once
// What only the operating system knows about the device node behind a serial port.

#include <QString>
#include <QStringList>

// Names the device node at `path`; another device that takes the same name (an adapter
// unplugged and plugged in again) gives another text. Empty when there is no such device.
QString device_node_identity(const QString &path);

// The group that may read and write the device at `path` and that a user can join (not
// root's); empty when there is none, or the system has no such groups.
QString device_access_group(const QString &path);

// The serial ports the system lists that are free and name their device, by the names a Uart
// opens (ttyUSB0, COM3).
QStringList system_serial_ports();

// The ports T3947_EXTRA_PORTS adds to the probe's list, those that exist: on Linux device
// paths separated by ':' (a virtual headset's pty), on Windows COM names separated by ';'.
QStringList extra_serial_ports();

// The system's location of a listed port (/dev/ttyUSB0 for ttyUSB0); a port named by its
// path, and a COM port, is its own.
QString serial_port_location(const QString &port_name);
