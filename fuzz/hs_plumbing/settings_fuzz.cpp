// Any bytes as the stored settings file: the store decodes them, answers every key of the
// table, and writes back a file that decodes to the same ini text.

#include "filecodebase64.h"
#include "settingmanage.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace
{

QByteArray read_all(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A scratch working folder with its "settings" folder, and a log that stays quiet.
bool prepare(const QTemporaryDir &dir)
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    return dir.isValid() && QDir::setCurrent(dir.path()) && QDir().mkpath("settings");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir;
    static bool ready = prepare(dir);
    if (!ready)
        std::abort();
    const QString stored = SettingManage::stored_file_path();
    {
        QFile f(stored);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        f.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size));
    }
    SettingManage::int_value("Config/Language");
    SettingManage::int_value("Config/Logo");
    SettingManage::int_value("Config/MS_Func");
    SettingManage::text_value("Version/V");
    SettingManage::text_value("Config/UpgPath");
    SettingManage::hex_byte_value("CountryCode/" + SettingManage::text_value("Config/CountryCodeChose"));
    SettingManage::dec_byte_value("Config/ZEKNvsDefaultFlag");
    const QByteArray ini = read_all(SettingManage::tmp_file_path());
    SettingManage::destroy_instance();
    if (!ini.isEmpty()) {
        FileCodeBase64::decode_file(stored, "again.ini");
        // The ini's line ends are not what is compared: the file written back may store them
        // either way, so CR goes from both sides.
        QByteArray plain = ini;
        plain.replace('\r', QByteArray());
        QByteArray again = read_all("again.ini");
        again.replace('\r', QByteArray());
        if (again != plain)
            std::abort();
    }
    QFile::remove(stored);
    QFile::remove("again.ini");
    return 0;
}
