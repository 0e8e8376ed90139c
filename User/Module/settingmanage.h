#pragma once
// The operator settings, read-only. The store decodes the stored Base64 file into a plain
// ini file ("./settings/tmp") when it is first used and answers lookups from it; when it is
// destroyed it removes that file, after encoding it back only when it changed in the
// meantime (a value was written, or the editor saved into it). A stored file that is not
// Base64 is thus never replaced by the encoding of what its decoding made of it. The
// settings editor is the only writer of the file.

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <memory>

template <typename T> class Singleton;

class SettingManage
{
  public:
    static SettingManage *get_instance();
    static void destroy_instance();

    // The key's value, or an empty variant when the key is missing or no valid stored file
    // was found when the store was created. Callers convert (toInt, toString) themselves.
    QVariant get_value(const QString &key);

    // The conversions of the key table, through get_instance and get_value. A missing key,
    // an invalid store and text that does not parse all give 0 (or empty text).
    static int int_value(const QString &key);
    static QString text_value(const QString &key);
    // Text holding a hexadecimal or decimal number; only its low 8 bits are used.
    static uint8_t hex_byte_value(const QString &key);
    static uint8_t dec_byte_value(const QString &key);

    // True while a store exists that found a non-empty stored file when it was created.
    static bool is_file_valid();

    // "./settings/tmp" and "./settings/" + Base64 of "t3946.ini", relative to the working
    // directory; the settings editor works on the same two files.
    static QString tmp_file_path();
    static QString stored_file_path();

    // Checks that the stored file is Base64 and logs the path when it is not (it is then
    // left as it is). A missing or empty stored file counts as readable.
    static bool stored_file_readable();

  private:
    friend class Singleton<SettingManage>;
    SettingManage();
    ~SettingManage();
    SettingManage(const SettingManage &) = delete;
    SettingManage &operator=(const SettingManage &) = delete;

    QString tmp_path_;
    QString stored_path_;
    std::unique_ptr<QSettings> settings_;
    // Digest of the temporary file as decoded at creation: the teardown writes back only a
    // change.
    QByteArray decoded_;
};
