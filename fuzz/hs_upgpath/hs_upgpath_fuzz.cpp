// Any bytes as the two outside texts that name the upgrade package's folders: the settings'
// "Config/UpgPath" (through a real settings file) and a device's hardware version, with a
// device type. The folder an image lookup lists is the package root, the role folder, the
// hardware version and the subfolder joined as they are; a type without a role folder has
// none. A lookup answers a path only when both texts pass their checks, and then the path
// (links resolved) lies below the working folder's internal_upg/ and is the image of exactly
// that package, role and hardware version.
//
// Input: one byte for the device type (0 to 3), then the package path, a zero byte and the
// hardware version.

#include "filecodebase64.h"
#include "fuzz_support.h"
#include "settingmanage.h"
#include "upgvermanage.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <cstdint>
#include <cstring>

namespace
{

void Put(const QString &path, const QByteArray &bytes)
{
    FUZZ_REQUIRE(QDir().mkpath(QFileInfo(path).path()));
    QFile f(path);
    FUZZ_REQUIRE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    FUZZ_REQUIRE(f.write(bytes) == bytes.size());
}

// The scratch folder with a package "P" for hardware "H" (both roles), one directly in
// internal_upg/ and one beside it that no lookup may reach.
QString Prepare()
{
    fuzz_support::EnterScratchDir();
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    for (const char *root : {"internal_upg/P/", "internal_upg/", "outside/"})
        for (const char *role : {"MASTER_HEADSET", "SLAVE_HEADSET"})
            Put(QString(root) + role + "/H/MCU/image.bin", "m");
    return QDir::current().canonicalPath();
}

QString Role(int dev_type)
{
    return dev_type == kDevTypeMaster ? QStringLiteral("/MASTER_HEADSET/")
                                      : QStringLiteral("/SLAVE_HEADSET/");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QString scratch = Prepare();
    if (size == 0 || size > 4096)
        return 0;
    const int dev_type = data[0] % 4;
    const char *text = reinterpret_cast<const char *>(data + 1);
    const size_t rest = size - 1;
    const void *zero = std::memchr(text, 0, rest);
    const size_t upg_len = zero ? static_cast<size_t>(static_cast<const char *>(zero) - text) : rest;
    const QByteArray upg_text(text, static_cast<int>(upg_len));
    const QString hd_ver = upg_len < rest
                               ? QString::fromUtf8(text + upg_len + 1, static_cast<int>(rest - upg_len - 1))
                               : QString();

    // The path building alone, on the raw texts.
    const QString raw_upg = QString::fromUtf8(upg_text);
    const QString folder = UpgVerManage::image_folder(raw_upg, hd_ver, dev_type, QStringLiteral("/MCU/"));
    if (dev_type > kDevTypeSlave) {
        FUZZ_REQUIRE(folder.isEmpty());
    } else {
        FUZZ_REQUIRE(folder ==
                     QStringLiteral(".//internal_upg/") + raw_upg + Role(dev_type) + hd_ver + "/MCU/");
        if (UpgVerManage::upg_path_is_safe(raw_upg) && UpgVerManage::hd_ver_is_safe(hd_ver)) {
            const QString clean = QDir::cleanPath(folder);
            FUZZ_REQUIRE(clean == QStringLiteral("internal_upg/") + (raw_upg.isEmpty() ? "" : raw_upg + "/") +
                                      Role(dev_type).mid(1) + hd_ver + "/MCU");
        }
    }

    // The same through the settings file, as the tool reads it.
    SettingManage::destroy_instance();
    Put(SettingManage::stored_file_path(), (QByteArray("[Config]\nUpgPath=") + upg_text + "\n").toBase64());
    const QString upg_path = SettingManage::text_value(QStringLiteral("Config/UpgPath"));
    const QString found = UpgVerManage::get_instance()->get_internal_upg_mcu_file(hd_ver, dev_type);
    const bool safe = dev_type <= kDevTypeSlave && UpgVerManage::upg_path_is_safe(upg_path) &&
                      UpgVerManage::hd_ver_is_safe(hd_ver);
    if (!safe)
        FUZZ_REQUIRE(found.isEmpty());
    if (found.isEmpty())
        return 0;
    const QString real = QFileInfo(found).canonicalFilePath();
    FUZZ_REQUIRE(real.startsWith(scratch + "/internal_upg/"));
    FUZZ_REQUIRE(real == scratch + "/internal_upg/" + (upg_path.isEmpty() ? "" : upg_path + "/") +
                             Role(dev_type).mid(1) + hd_ver + "/MCU/image.bin");
    return 0;
}
