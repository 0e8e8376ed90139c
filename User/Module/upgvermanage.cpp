/*
 * Answers which firmware versions the upgrade package offers for a hardware version and role, and
 * where its image files lie. The constructor finds the version list, opens it as an INI file and
 * fills the entries once; the version getters then answer from memory. The image getters share
 * lookup_image, which asks for the package setting and lists the folder on every call. Names from
 * the device or the settings pass a folder name check before they are used on disk.
 */
#include "upgvermanage.h"

#include "logline.h"
#include "settingmanage.h"
#include "singleton.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <cstring>

namespace
{

const QString kVersionPlaceholder = QStringLiteral("V0.0.0.0");
const char kRefusedUpgPath[] = "Config/UpgPath is not a plain folder name, no upgrade package is used:";

// Copies `value` as UTF-8 with its terminating zero; false when it does not fit.
bool store_field(char (&field)[UpgVerEntry::kFieldSize], const QString &value)
{
    // The limit counts UTF-8 bytes, not characters, and size() leaves out the terminating zero.
    // With a field of 16, a text of 15 bytes fits and one of 16 is refused.
    const QByteArray utf8 = value.toUtf8();
    if (utf8.size() >= UpgVerEntry::kFieldSize)
        return false;
    // Clearing the whole field supplies the terminating zero, since the copy below brings only the
    // text.
    std::memset(field, 0, sizeof field);
    std::memcpy(field, utf8.constData(), static_cast<size_t>(utf8.size()));
    return true;
}

QString field_text(const char (&field)[UpgVerEntry::kFieldSize])
{
    return QString::fromUtf8(field, static_cast<int>(qstrnlen(field, UpgVerEntry::kFieldSize)));
}

} // namespace

// Logs the outcome of an image lookup with the calling getter's name in the trace header.
#define LOG_IMAGE_LOOKUP(r)                                                                                  \
    do {                                                                                                     \
        if (!(r).refused_upg_path.isEmpty())                                                                 \
            LOG_TRACE() << kRefusedUpgPath << (r).refused_upg_path;                                          \
        if ((r).unknown_type)                                                                                \
            LOG_TRACE() << "Unknown Dev Type";                                                               \
        else if ((r).path.isEmpty())                                                                         \
            LOG_TRACE() << "file not exist, path = " << (r).shown;                                           \
        else                                                                                                 \
            LOG_TRACE() << "file exist, path = " << (r).shown;                                               \
    } while (0)

UpgVerManage *UpgVerManage::get_instance()
{
    return Singleton<UpgVerManage>::get();
}

// Pointers taken from get_instance earlier are invalid after this; a later get_instance builds a
// new object, which reads the version list again.
void UpgVerManage::destroy_instance()
{
    Singleton<UpgVerManage>::destroy(LOG_SITE());
}

UpgVerManage::UpgVerManage()
{
    // The settings object must exist before load_upg_list runs, which gives up without one. When
    // no list is found, the entries stay empty and both version getters return an empty text.
    list_path = get_internal_upg_config_path();
    if (!list_path.isEmpty()) {
        settings = new QSettings(list_path, QSettings::IniFormat);
        settings->setIniCodec("UTF-8");
        load_upg_list(entries);
    }
    for (const UpgVerEntry &e : entries) {
        LOG_PLAIN("dev_hd_ver:%s", e.dev_hd_ver);
        LOG_PLAIN("pu_soft_app_ver:%s", e.pu_soft_app_ver);
        LOG_PLAIN("pu_soft_zek_ver:%s", e.pu_soft_zek_ver);
        LOG_PLAIN("bs_soft_app_ver:%s", e.bs_soft_app_ver);
        LOG_PLAIN("bs_soft_zek_ver:%s", e.bs_soft_zek_ver);
    }
}

UpgVerManage::~UpgVerManage()
{
    // The settings object has no parent, so it is deleted here; it is null when no list was found.
    delete settings;
}

QString UpgVerManage::upg_path_setting()
{
    return SettingManage::get_instance()->get_value("Config/UpgPath").toString();
}

// "./" and "/internal_upg/" are joined as they are: the doubled slash is part of the
// logged path and harmless to the file system.
QString UpgVerManage::package_root(const QString &upg_path)
{
    return QStringLiteral("./") + QStringLiteral("/internal_upg/") + upg_path;
}

// For the setting "p" the path is ".//internal_upg/p/T3946_upg.ini"; an empty setting leaves out
// the folder level.
QString UpgVerManage::get_internal_upg_config_path()
{
    const QString upg_path = upg_path_setting();
    const QString path = package_root(upg_path) + QStringLiteral("/T3946_upg.ini");
    // The settings file is the operator's, but "../.." there would still point the tool at
    // files outside its working folder.
    const bool safe = upg_path_is_safe(upg_path);
    // The name check comes first, so a refused setting never leads to a disk access.
    if (safe && QFileInfo::exists(path)) {
        LOG_TRACE() << "file exist, path = " << path;
        return path;
    }
    if (!safe)
        LOG_TRACE() << kRefusedUpgPath << upg_path;
    LOG_TRACE() << "file not exist, path = " << path;
    return QString();
}

// Appends to the list without clearing it, so a second call with the same list would double its
// entries. The value "H1%H2" names the groups H1 and H2, whose versions are read from keys such as
// "H1/PU_MCU_APP". A missing key is stored as an empty version and does not drop the entry.
bool UpgVerManage::load_upg_list(QList<UpgVerEntry> &list)
{
    if (settings == nullptr)
        return false;
    const QString names = settings->value("upgrade/list").toString();
    if (names.isEmpty())
        return false;
    for (const QString &h : names.split('%', Qt::KeepEmptyParts, Qt::CaseSensitive)) {
        // The fields start uninitialised and the && chain stops at the first text that does not
        // fit, so a partly filled entry must not reach the list.
        UpgVerEntry e;
        // A name or version that does not fit its field is left out as a whole: a cut
        // name could match hardware it was never meant for.
        const bool fits = store_field(e.dev_hd_ver, h) &&
                          store_field(e.pu_soft_app_ver, settings->value(h + "/PU_MCU_APP").toString()) &&
                          store_field(e.pu_soft_zek_ver, settings->value(h + "/PU_ZEK_APP").toString()) &&
                          store_field(e.bs_soft_app_ver, settings->value(h + "/BS_MCU_APP").toString()) &&
                          store_field(e.bs_soft_zek_ver, settings->value(h + "/BS_ZEK_APP").toString());
        if (!fits) {
            LOG_TRACE() << "version entry too long, left out:" << h;
            continue;
        }
        list.append(e);
    }
    return true;
}

// The entry's name only has to occur somewhere in hd_ver, and the first hit in list order wins:
// with "H1" listed before "H10", hardware "H10" gets the H1 entry. The pointer leads into the
// entries and holds only while that list is unchanged.
const UpgVerEntry *UpgVerManage::find_entry(const QString &hd_ver) const
{
    for (const UpgVerEntry &e : entries) {
        if (hd_ver.contains(field_text(e.dev_hd_ver), Qt::CaseSensitive))
            return &e;
    }
    return nullptr;
}

QString UpgVerManage::get_upg_app_ver(const QString &hd_ver, int dev_type) const
{
    const UpgVerEntry *e = find_entry(hd_ver);
    if (e == nullptr)
        return QString();
    if (dev_type == kDevTypeMaster)
        return field_text(e->bs_soft_app_ver);
    if (dev_type == kDevTypeSlave)
        return field_text(e->pu_soft_app_ver);
    return kVersionPlaceholder;
}

QString UpgVerManage::get_upg_zek_ver(const QString &hd_ver, int dev_type) const
{
    const UpgVerEntry *e = find_entry(hd_ver);
    if (e == nullptr)
        return QString();
    if (dev_type == kDevTypeMaster)
        return field_text(e->bs_soft_zek_ver);
    if (dev_type == kDevTypeSlave)
        return field_text(e->pu_soft_zek_ver);
    return kVersionPlaceholder;
}

// The direction matters: the reported text is searched for inside the offered one, with case
// respected. An empty reported version is contained in any text and so counts as current.
bool UpgVerManage::version_is_current(const QString &offered, const QString &reported)
{
    return offered.contains(reported, Qt::CaseSensitive);
}

// Only the whole name is compared with "." and "..", so "a..b" passes: without a separator it is
// an ordinary name.
bool UpgVerManage::hd_ver_is_safe(const QString &hd_ver)
{
    if (hd_ver.isEmpty() || hd_ver == QLatin1String(".") || hd_ver == QLatin1String(".."))
        return false;
    for (const QChar c : hd_ver) {
        if (c == '/' || c == '\\' || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

bool UpgVerManage::upg_path_is_safe(const QString &upg_path)
{
    return upg_path.isEmpty() || hd_ver_is_safe(upg_path);
}

// For upg_path "p", hd_ver "H1", the master type and "/MCU/" the result is
// ".//internal_upg/p/MASTER_HEADSET/H1/MCU/". The closing slash lets lookup_image append a file
// name directly.
QString UpgVerManage::image_folder(const QString &upg_path, const QString &hd_ver, int dev_type,
                                   const QString &subfolder)
{
    if (dev_type == kDevTypeMaster)
        return package_root(upg_path) + QStringLiteral("/MASTER_HEADSET/") + hd_ver + subfolder;
    if (dev_type == kDevTypeSlave)
        return package_root(upg_path) + QStringLiteral("/SLAVE_HEADSET/") + hd_ver + subfolder;
    return QString();
}

QString UpgVerManage::check_image(const QString &path, qint64 max_bytes)
{
    const QFileInfo info(path);
    QString reason;
    QFile file(path);
    // The order of these tests matters: a FIFO is refused before open(), which could block on it,
    // and the size is read only from a file that opened. A file of exactly max_bytes passes.
    if (!info.exists())
        reason = QStringLiteral("it does not exist");
    else if (!info.isFile())
        reason = info.isDir() ? QStringLiteral("it is a folder") : QStringLiteral("it is not a regular file");
    else if (!file.open(QIODevice::ReadOnly))
        reason = QStringLiteral("it cannot be opened: ") + file.errorString();
    else if (file.size() == 0)
        reason = QStringLiteral("it is empty");
    else if (file.size() > max_bytes)
        reason = QStringLiteral("it holds %1 bytes, more than %2").arg(file.size()).arg(max_bytes);
    if (!reason.isEmpty())
        LOG_TRACE() << "image refused, path = " << path << reason;
    return reason;
}

// Fills the result in stages, so that an early return still leaves the caller a place to name:
// shown holds the folder first and the file once one matched, while path is set only at the very
// end.
UpgVerManage::ImageLookup UpgVerManage::lookup_image(const QString &hd_ver, int dev_type,
                                                     const QString &subfolder, const QString &pattern)
{
    ImageLookup r;
    const QString upg_path = upg_path_setting();
    const QString folder = image_folder(upg_path, hd_ver, dev_type, subfolder);
    // An empty folder can only mean an unknown type, because the package root is never empty.
    if (folder.isEmpty()) {
        r.unknown_type = true;
        return r;
    }
    r.shown = folder;
    // The hardware version comes from the device and the package path from the settings;
    // anything but a plain folder name would let them point the lookup elsewhere.
    if (!upg_path_is_safe(upg_path)) {
        r.refused_upg_path = upg_path;
        return r;
    }
    if (!hd_ver_is_safe(hd_ver))
        return r;

    // entryList sorts by name and also returns folders. The first name containing the pattern
    // wins, so of "a.bin" and "b.bin" the first is taken; check_image is the method that refuses a
    // folder.
    const QStringList names = QDir(folder).entryList();
    QString file;
    for (const QString &name : names) {
        if (name.contains(pattern, Qt::CaseSensitive)) {
            file = folder + name;
            break;
        }
    }
    if (file.isEmpty())
        return r;
    r.shown = file;
    // The file may vanish after the listing; shown then names it while path stays empty.
    if (QFileInfo::exists(file))
        r.path = file;
    return r;
}

QString UpgVerManage::get_internal_upg_mcu_file(const QString &hd_ver, int dev_type, QString *looked_at)
{
    const ImageLookup r = lookup_image(hd_ver, dev_type, QStringLiteral("/MCU/"), QStringLiteral(".bin"));
    LOG_IMAGE_LOOKUP(r);
    if (looked_at != nullptr)
        *looked_at = r.shown;
    return r.path;
}

// The three radio getters list the same "/ZEK/" folder and tell their files apart by the pattern
// alone.
QString UpgVerManage::get_internal_upg_zek_file(const QString &hd_ver, int dev_type, QString *looked_at)
{
    const ImageLookup r = lookup_image(hd_ver, dev_type, QStringLiteral("/ZEK/"), QStringLiteral(".spihex"));
    LOG_IMAGE_LOOKUP(r);
    if (looked_at != nullptr)
        *looked_at = r.shown;
    return r.path;
}

QString UpgVerManage::get_internal_upg_zek_preloader_file(const QString &hd_ver, int dev_type,
                                                          QString *looked_at)
{
    const ImageLookup r =
        lookup_image(hd_ver, dev_type, QStringLiteral("/ZEK/"), QStringLiteral("pre_loader.bin"));
    LOG_IMAGE_LOOKUP(r);
    if (looked_at != nullptr)
        *looked_at = r.shown;
    return r.path;
}

QString UpgVerManage::get_internal_upg_zek_flashloader_file(const QString &hd_ver, int dev_type,
                                                            QString *looked_at)
{
    // Neither loader pattern occurs in the other's plain file name, so both files can share the
    // folder.
    const ImageLookup r =
        lookup_image(hd_ver, dev_type, QStringLiteral("/ZEK/"), QStringLiteral("flash_loader.bin"));
    LOG_IMAGE_LOOKUP(r);
    if (looked_at != nullptr)
        *looked_at = r.shown;
    return r.path;
}
