// Any bytes as the upgrade package's version list "T3946_upg.ini". The list keeps, in order,
// every name of "upgrade/list" whose texts fit their 16-byte fields (zero-terminated, whole
// UTF-8, read up to a zero character) and leaves out the others; a version lookup answers from the first
// entry whose name the hardware version contains, "V0.0.0.0" for an unknown type and nothing without a match;
// an image lookup never answers a path for a hardware version that is not a plain folder name.

#include "fuzz_support.h"
#include "upgvermanage.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStringList>

#include <cstdint>
#include <cstring>

namespace
{

constexpr const char *kPackageRoot = "internal_upg";

bool Prepare()
{
    fuzz_support::EnterScratchDir();
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    // One image that exists, so that a lookup can find something.
    if (!QDir().mkpath(QString(kPackageRoot) + "/MASTER_HEADSET/HW1/MCU"))
        return false;
    QFile image(QString(kPackageRoot) + "/MASTER_HEADSET/HW1/MCU/mcu.bin");
    return image.open(QIODevice::WriteOnly);
}

QString FieldText(const char (&field)[UpgVerEntry::kFieldSize])
{
    const void *end = std::memchr(field, 0, sizeof field);
    FUZZ_REQUIRE(end != nullptr);
    const int n = static_cast<int>(static_cast<const char *>(end) - field);
    const QString text = QString::fromUtf8(field, n);
    FUZZ_REQUIRE(text.toUtf8() == QByteArray(field, n)); // whole characters only
    return text;
}

bool Fits(const QString &value)
{
    return value.toUtf8().size() < UpgVerEntry::kFieldSize;
}

// A field is zero-terminated: a text with a zero character in it reads up to that zero.
QString AsStored(const QString &value)
{
    const int zero = value.indexOf(QChar(0));
    return zero < 0 ? value : value.left(zero);
}

// Texts a device could report as its hardware version, from the names of the list.
QStringList HardwareVersions(const QStringList &names)
{
    QStringList out = {"HW1", "", "..", "../MASTER_HEADSET/HW1", "HW1/../HW1", "X"};
    for (const QString &n : names) {
        out << n << ("x" + n + "y");
        if (n.size() > 1)
            out << n.left(n.size() - 1);
    }
    return out;
}

void CheckLookups(UpgVerManage *m, const QList<UpgVerEntry> &list, const QString &hd)
{
    const UpgVerEntry *first = nullptr;
    for (const UpgVerEntry &e : list) {
        if (hd.contains(FieldText(e.dev_hd_ver))) {
            first = &e;
            break;
        }
    }
    const QString none;
    FUZZ_REQUIRE(m->get_upg_app_ver(hd, 0) == (first ? FieldText(first->bs_soft_app_ver) : none));
    FUZZ_REQUIRE(m->get_upg_zek_ver(hd, 0) == (first ? FieldText(first->bs_soft_zek_ver) : none));
    FUZZ_REQUIRE(m->get_upg_app_ver(hd, 1) == (first ? FieldText(first->pu_soft_app_ver) : none));
    FUZZ_REQUIRE(m->get_upg_zek_ver(hd, 1) == (first ? FieldText(first->pu_soft_zek_ver) : none));
    for (int type : {2, -1}) {
        FUZZ_REQUIRE(m->get_upg_app_ver(hd, type) == (first ? QString("V0.0.0.0") : none));
        FUZZ_REQUIRE(m->get_upg_zek_ver(hd, type) == (first ? QString("V0.0.0.0") : none));
        FUZZ_REQUIRE(m->get_internal_upg_mcu_file(hd, type).isEmpty());
    }
    const QString mcu = m->get_internal_upg_mcu_file(hd, 0);
    if (!UpgVerManage::hd_ver_is_safe(hd))
        FUZZ_REQUIRE(mcu.isEmpty());
    if (!mcu.isEmpty()) {
        const QString root = QDir(kPackageRoot).canonicalPath();
        FUZZ_REQUIRE(QFileInfo(mcu).canonicalFilePath().startsWith(root + "/"));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = Prepare();
    FUZZ_REQUIRE(ready);
    const QString listPath = QString(kPackageRoot) + "/T3946_upg.ini";
    {
        QFile f(listPath);
        FUZZ_REQUIRE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        FUZZ_REQUIRE(f.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size)) ==
                     static_cast<qint64>(size));
        // Qt keeps parsed ini files by path and re-reads one only when its size or time
        // changed: a time of its own for every input, so that no input sees its predecessor.
        static qint64 stamp = 0;
        FUZZ_REQUIRE(f.setFileTime(QDateTime::fromSecsSinceEpoch(1000000000 + ++stamp),
                                   QFileDevice::FileModificationTime));
    }

    // The same file as the settings object reads it: what the list must be made of.
    QSettings ini(listPath, QSettings::IniFormat);
    ini.setIniCodec("UTF-8");
    const QString names = ini.value("upgrade/list").toString();
    const QStringList parts = names.isEmpty() ? QStringList() : names.split('%', Qt::KeepEmptyParts);

    UpgVerManage *m = UpgVerManage::get_instance();
    QList<UpgVerEntry> list;
    FUZZ_REQUIRE(m->load_upg_list(list) == !names.isEmpty());
    int at = 0;
    for (const QString &h : parts) {
        const bool fits = Fits(h) && Fits(ini.value(h + "/PU_MCU_APP").toString()) &&
                          Fits(ini.value(h + "/PU_ZEK_APP").toString()) &&
                          Fits(ini.value(h + "/BS_MCU_APP").toString()) &&
                          Fits(ini.value(h + "/BS_ZEK_APP").toString());
        if (!fits)
            continue;
        FUZZ_REQUIRE(at < list.size());
        const UpgVerEntry &e = list[at++];
        FUZZ_REQUIRE(FieldText(e.dev_hd_ver) == AsStored(h));
        FUZZ_REQUIRE(FieldText(e.pu_soft_app_ver) == AsStored(ini.value(h + "/PU_MCU_APP").toString()));
        FUZZ_REQUIRE(FieldText(e.pu_soft_zek_ver) == AsStored(ini.value(h + "/PU_ZEK_APP").toString()));
        FUZZ_REQUIRE(FieldText(e.bs_soft_app_ver) == AsStored(ini.value(h + "/BS_MCU_APP").toString()));
        FUZZ_REQUIRE(FieldText(e.bs_soft_zek_ver) == AsStored(ini.value(h + "/BS_ZEK_APP").toString()));
    }
    FUZZ_REQUIRE(at == list.size());

    for (const QString &hd : HardwareVersions(parts))
        CheckLookups(m, list, hd);
    UpgVerManage::destroy_instance();
    return 0;
}
