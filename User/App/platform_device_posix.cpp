/*
 * Answers from stat, the group database and Qt's port list; each call looks afresh and keeps no
 * state.
 */
#include "platform_device.h"

#include <QFile>
#include <QFileInfo>
#include <QSerialPortInfo>

#include <grp.h>
#include <sys/stat.h>

QString device_node_identity(const QString &path)
{
    struct stat st;
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QString();
    // The inode can tell a recreated node from its predecessor where path and device number
    // (st_rdev) are the same.
    return QStringLiteral("%1:%2:%3").arg(st.st_dev).arg(st.st_ino).arg(st.st_rdev);
}

QString device_access_group(const QString &path)
{
    struct stat st;
    // Both group bits must be set: mode 0660 passes, 0640 gives empty, since a member could read
    // but not write.
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0 || st.st_gid == 0 ||
        (st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP))
        return QString();
    const struct group *g = ::getgrgid(st.st_gid);
    return g ? QString::fromLocal8Bit(g->gr_name) : QString();
}

QStringList system_serial_ports()
{
    QStringList ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        if (!info.isBusy() && !info.description().isEmpty())
            ports.append(info.portName());
    }
    return ports;
}

QStringList extra_serial_ports()
{
    QStringList ports;
    for (const QString &path : qEnvironmentVariable("T3947_EXTRA_PORTS").split(':', Qt::SkipEmptyParts)) {
        if (QFileInfo::exists(path))
            ports.append(path);
    }
    return ports;
}

QString serial_port_location(const QString &port_name)
{
    // A name with '/' is already a path, such as /dev/pts/3, and skips the lookup.
    return port_name.contains('/') ? port_name : QSerialPortInfo(port_name).systemLocation();
}
