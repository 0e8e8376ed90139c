// Any bytes as the version list "/T3946_upg.ini", and any hardware version: the lookups
// answer texts that fit their 16-byte fields, and an image path only ever comes back for a
// plain folder name, inside the package.
//
// Input: the hardware version, a zero byte, then the version list (without a zero byte the
// whole input is the list and the hardware version is empty). The target works in a scratch
// folder: give libFuzzer absolute corpus paths.

#include "upgvermanage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace
{

const char kPackage[] = "internal_upg";

// A scratch working folder with one MCU image for the hardware version "HW1", no settings
// file (so the package path is empty), and a log that stays quiet.
bool prepare(const QTemporaryDir &dir)
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    if (!dir.isValid() || !QDir::setCurrent(dir.path()) ||
        !QDir().mkpath("internal_upg/SLAVE_HEADSET/HW1/MCU"))
        return false;
    QFile image("internal_upg/SLAVE_HEADSET/HW1/MCU/fw.bin");
    return image.open(QIODevice::WriteOnly) && image.write("x", 1) == 1;
}

void require(bool property)
{
    if (!property)
        std::abort();
}

bool fits_field(const QString &text)
{
    return text.toUtf8().size() < UpgVerEntry::kFieldSize;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir;
    static bool ready = prepare(dir);
    if (!ready)
        std::abort();
    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const int split = input.indexOf('\0');
    const QString hd_ver = split < 0 ? QString() : QString::fromUtf8(input.left(split));
    const QByteArray list = split < 0 ? input : input.mid(split + 1);
    {
        QFile f(QString(kPackage) + "/T3946_upg.ini");
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        f.write(list);
    }
    UpgVerManage::destroy_instance();
    UpgVerManage *m = UpgVerManage::get_instance();
    for (int type : {0, 1, 2}) {
        require(fits_field(m->get_upg_app_ver(hd_ver, type)));
        require(fits_field(m->get_upg_zek_ver(hd_ver, type)));
    }

    const QString package = QFileInfo(kPackage).canonicalFilePath();
    for (const QString &path :
         {m->get_internal_upg_mcu_file(hd_ver, 1), m->get_internal_upg_zek_file(hd_ver, 1),
          m->get_internal_upg_zek_preloader_file(hd_ver, 1),
          m->get_internal_upg_zek_flashloader_file(hd_ver, 1)}) {
        if (path.isEmpty())
            continue;
        require(UpgVerManage::hd_ver_is_safe(hd_ver));
        require(QFileInfo(path).canonicalFilePath().startsWith(package + "/"));
    }
    return 0;
}
