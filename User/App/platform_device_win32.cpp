#include "platform_device.h"

#include <QRegularExpression>

#include <windows.h>

#include <initguid.h>

#include <devguid.h>
#include <setupapi.h>

namespace
{

// The device a COM name stands for in the system's name space ("\Device\Serial0"); empty when
// the name stands for nothing.
QString dos_device_target(const QString &com)
{
    wchar_t target[1024];
    const DWORD n = QueryDosDeviceW(reinterpret_cast<const wchar_t *>(com.utf16()), target, 1024);
    return n == 0 ? QString() : QString::fromWCharArray(target);
}

QString com_name(const QString &path)
{
    QString name = path;
    if (name.startsWith(QStringLiteral("\\\\.\\")))
        name = name.mid(4);
    return name.toUpper();
}

} // namespace

QString device_node_identity(const QString &path)
{
    if (path.isEmpty())
        return QString();
    // The adapter behind the COM name: its device instance, which a second adapter that takes
    // the same name does not share. A port without one (a virtual port) is named by its target.
    const QString name = com_name(path);
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set != INVALID_HANDLE_VALUE) {
        SP_DEVINFO_DATA info{};
        info.cbSize = sizeof info;
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
            HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
            if (key == INVALID_HANDLE_VALUE)
                continue;
            wchar_t port[64] = {};
            DWORD size = sizeof port - sizeof(wchar_t);
            const bool named = RegQueryValueExW(key, L"PortName", nullptr, nullptr,
                                                reinterpret_cast<BYTE *>(port), &size) == ERROR_SUCCESS;
            RegCloseKey(key);
            if (!named || QString::fromWCharArray(port).toUpper() != name)
                continue;
            wchar_t instance[512] = {};
            if (SetupDiGetDeviceInstanceIdW(set, &info, instance, 512, nullptr)) {
                SetupDiDestroyDeviceInfoList(set);
                return QString::fromWCharArray(instance);
            }
        }
        SetupDiDestroyDeviceInfoList(set);
    }
    return dos_device_target(name);
}

QString device_access_group(const QString &)
{
    return QString();
}

QStringList system_serial_ports()
{
    // The serial ports the system has, one value per port under SERIALCOMM, its data the COM name.
    QStringList ports;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return ports;
    for (DWORD i = 0;; ++i) {
        wchar_t value[256];
        DWORD value_len = 256;
        wchar_t data[64] = {};
        DWORD data_size = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        const LONG r = RegEnumValueW(key, i, value, &value_len, nullptr, &type,
                                     reinterpret_cast<BYTE *>(data), &data_size);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        if (r == ERROR_SUCCESS && type == REG_SZ) {
            const QString port = QString::fromWCharArray(data);
            if (!port.isEmpty() && !ports.contains(port))
                ports.append(port);
        }
    }
    RegCloseKey(key);
    return ports;
}

QStringList extra_serial_ports()
{
    static const QRegularExpression com(QStringLiteral("^COM[1-9][0-9]{0,2}$"));
    QStringList ports;
    for (const QString &entry : qEnvironmentVariable("T3947_EXTRA_PORTS").split(';', Qt::SkipEmptyParts)) {
        const QString name = com_name(entry.trimmed());
        if (com.match(name).hasMatch() && !dos_device_target(name).isEmpty() && !ports.contains(name))
            ports.append(name);
    }
    return ports;
}

QString serial_port_location(const QString &port_name)
{
    return port_name;
}
