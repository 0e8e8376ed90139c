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

// Copies `value` as UTF-8 with its terminating zero; false when it does not fit.
bool store_field(char (&field)[UpgVerEntry::kFieldSize], const QString &value)
{
    const QByteArray utf8 = value.toUtf8();
    if (utf8.size() >= UpgVerEntry::kFieldSize)
        return false;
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

void UpgVerManage::destroy_instance()
{
    Singleton<UpgVerManage>::destroy(LOG_SITE());
}

UpgVerManage::UpgVerManage()
{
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
    delete settings;
}

// "./" and "/internal_upg/" are joined as they are: the doubled slash is part of the
// logged path and harmless to the file system.
QString UpgVerManage::package_root()
{
    const QString upg_path = SettingManage::get_instance()->get_value("Config/UpgPath").toString();
    return QStringLiteral("./") + QStringLiteral("/internal_upg/") + upg_path;
}

QString UpgVerManage::get_internal_upg_config_path()
{
    const QString path = package_root() + QStringLiteral("/T3946_upg.ini");
    if (QFileInfo::exists(path)) {
        LOG_TRACE() << "file exist, path = " << path;
        return path;
    }
    LOG_TRACE() << "file not exist, path = " << path;
    return QString();
}

bool UpgVerManage::load_upg_list(QList<UpgVerEntry> &list)
{
    if (settings == nullptr)
        return false;
    const QString names = settings->value("upgrade/list").toString();
    if (names.isEmpty())
        return false;
    for (const QString &h : names.split('%', Qt::KeepEmptyParts, Qt::CaseSensitive)) {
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

bool UpgVerManage::version_is_current(const QString &offered, const QString &reported)
{
    return offered.contains(reported, Qt::CaseSensitive);
}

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

UpgVerManage::ImageLookup UpgVerManage::lookup_image(const QString &hd_ver, int dev_type,
                                                     const QString &subfolder, const QString &pattern)
{
    ImageLookup r;
    QString folder = package_root();
    if (dev_type == kDevTypeMaster) {
        folder += QStringLiteral("/MASTER_HEADSET/");
    } else if (dev_type == kDevTypeSlave) {
        folder += QStringLiteral("/SLAVE_HEADSET/");
    } else {
        r.unknown_type = true;
        return r;
    }
    folder += hd_ver + subfolder;
    r.shown = folder;
    // The hardware version comes from the device; anything but a plain folder name would
    // let it point the lookup elsewhere in the file system.
    if (!hd_ver_is_safe(hd_ver))
        return r;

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
    if (QFileInfo::exists(file))
        r.path = file;
    return r;
}

QString UpgVerManage::get_internal_upg_mcu_file(const QString &hd_ver, int dev_type)
{
    const ImageLookup r = lookup_image(hd_ver, dev_type, QStringLiteral("/MCU/"), QStringLiteral(".bin"));
    LOG_IMAGE_LOOKUP(r);
    return r.path;
}

QString UpgVerManage::get_internal_upg_zek_file(const QString &hd_ver, int dev_type)
{
    const ImageLookup r = lookup_image(hd_ver, dev_type, QStringLiteral("/ZEK/"), QStringLiteral(".spihex"));
    LOG_IMAGE_LOOKUP(r);
    return r.path;
}

QString UpgVerManage::get_internal_upg_zek_preloader_file(const QString &hd_ver, int dev_type)
{
    const ImageLookup r =
        lookup_image(hd_ver, dev_type, QStringLiteral("/ZEK/"), QStringLiteral("pre_loader.bin"));
    LOG_IMAGE_LOOKUP(r);
    return r.path;
}

QString UpgVerManage::get_internal_upg_zek_flashloader_file(const QString &hd_ver, int dev_type)
{
    const ImageLookup r =
        lookup_image(hd_ver, dev_type, QStringLiteral("/ZEK/"), QStringLiteral("flash_loader.bin"));
    LOG_IMAGE_LOOKUP(r);
    return r.path;
}
