#include "platform_device.h"

#include <QSerialPortInfo>

QString device_node_identity(const QString &path)
{
    // A COM port has no device node: the system's port list names the adapter behind it.
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        if (path.isEmpty() || (info.systemLocation() != path && info.portName() != path))
            continue;
        return QStringLiteral("%1:%2:%3:%4")
            .arg(info.systemLocation(), info.serialNumber())
            .arg(info.vendorIdentifier())
            .arg(info.productIdentifier());
    }
    return QString();
}

QString device_access_group(const QString &)
{
    return QString();
}
