/*
 * Keeps a decoded working copy of the stored settings: the constructor decodes the file, QSettings
 * reads the copy, and the destructor encodes it back if its digest differs. The static converters
 * go through the shared instance and get_value, which takes the singleton's mutex for the lookup.
 * A store that found no stored file, or an empty one, answers with empty variants.
 */
#include "settingmanage.h"

#include "filecodebase64.h"
#include "logline.h"
#include "singleton.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <mutex>

namespace
{
// Read without the mutex by the settings editor, hence atomic.
std::atomic<bool> g_file_valid{false};

constexpr char kSettingsDir[] = "/settings/";
constexpr char kTmpName[] = "tmp";
constexpr char kStoredPlainName[] = "t3946.ini";

// A digest rather than the text: the store need not hold a large file for the whole run.
QByteArray file_digest(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // A file that cannot be opened gives the digest of no data, the same as an empty file.
    if (file.open(QIODevice::ReadOnly))
        hash.addData(&file);
    return hash.result();
}
} // namespace

QString SettingManage::tmp_file_path()
{
    return QStringLiteral(".") + kSettingsDir + kTmpName;
}

QString SettingManage::stored_file_path()
{
    return QStringLiteral(".") + kSettingsDir + QString::fromLatin1(QByteArray(kStoredPlainName).toBase64());
}

SettingManage *SettingManage::get_instance()
{
    return Singleton<SettingManage>::get();
}

void SettingManage::destroy_instance()
{
    Singleton<SettingManage>::destroy(LOG_SITE());
}

bool SettingManage::stored_file_readable()
{
    const QString path = stored_file_path();
    if (FileCodeBase64::is_base64_file(path))
        return true;
    LOG_TRACE() << "settings file" << path << "is not valid Base64, not readable: it is kept as it is";
    return false;
}

bool SettingManage::is_file_valid()
{
    return g_file_valid.load();
}

SettingManage::SettingManage() : tmp_path_(tmp_file_path()), stored_path_(stored_file_path())
{
    const QFileInfo stored(stored_path_);
    g_file_valid = stored.exists() && stored.size() != 0;
    stored_file_readable();
    FileCodeBase64::decode_file(stored_path_, tmp_path_);
    // Taken before QSettings opens the file, so that it stands for the content exactly as decoded.
    decoded_ = file_digest(tmp_path_);
    settings_ = std::make_unique<QSettings>(tmp_path_, QSettings::IniFormat);
    settings_->setIniCodec("UTF-8");
}

SettingManage::~SettingManage()
{
    LOG_TRACE() << "delete";
    // Destroying QSettings writes its pending changes to the temporary file, so this must come
    // before the digests are compared.
    settings_.reset();
    g_file_valid = false;
    if (file_digest(tmp_path_) != decoded_)
        FileCodeBase64::encode_file(tmp_path_, stored_path_);
    QFile::remove(tmp_path_);
}

QVariant SettingManage::get_value(const QString &key)
{
    // The instance's mutex guards every lookup too.
    std::lock_guard<std::mutex> lock(Singleton<SettingManage>::mutex());
    // The store may have been destroyed between get_instance() and the lock, so the pointer is
    // compared before a member is read.
    if (Singleton<SettingManage>::current_locked() != this || !settings_ || !g_file_valid)
        return QVariant();
    return settings_->value(key);
}

int SettingManage::int_value(const QString &key)
{
    return get_instance()->get_value(key).toInt();
}

QString SettingManage::text_value(const QString &key)
{
    return get_instance()->get_value(key).toString();
}

uint8_t SettingManage::hex_byte_value(const QString &key)
{
    bool ok = false;
    const qulonglong value = text_value(key).toULongLong(&ok, 16);
    // For example "0x13C" parses to 316 and gives 0x3C.
    return ok ? static_cast<uint8_t>(value & 0xFF) : 0;
}

uint8_t SettingManage::dec_byte_value(const QString &key)
{
    bool ok = false;
    const qlonglong value = text_value(key).toLongLong(&ok, 10);
    // Values wrap to the low byte: "300" gives 44 and "-1" gives 255.
    return ok ? static_cast<uint8_t>(value & 0xFF) : 0;
}
