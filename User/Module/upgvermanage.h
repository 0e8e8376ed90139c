#pragma once
// The upgrade package beside the program: a version list "/T3946_upg.ini" and, per role and
// hardware version, the MCU image and the radio images. One instance per process.

#include "devtype.h"

#include <QList>
#include <QObject>
#include <QSettings>
#include <QString>

// One line of the version list. Each field holds UTF-8 text and its terminating zero.
struct UpgVerEntry {
    static constexpr int kFieldSize = 16;
    char dev_hd_ver[kFieldSize];
    char pu_soft_app_ver[kFieldSize];
    char pu_soft_zek_ver[kFieldSize];
    char bs_soft_app_ver[kFieldSize];
    char bs_soft_zek_ver[kFieldSize];
};

template <typename T> class Singleton;

class UpgVerManage : public QObject
{
    Q_OBJECT

  public:
    static UpgVerManage *get_instance();
    static void destroy_instance();

    QString get_internal_upg_config_path();
    bool load_upg_list(QList<UpgVerEntry> &list);

    QString get_upg_app_ver(const QString &hd_ver, int dev_type) const;
    QString get_upg_zek_ver(const QString &hd_ver, int dev_type) const;

    // The image path, empty when it is missing. `looked_at`, when given, receives the file or
    // folder the lookup names in its log line, found or not.
    QString get_internal_upg_mcu_file(const QString &hd_ver, int dev_type, QString *looked_at = nullptr);
    QString get_internal_upg_zek_file(const QString &hd_ver, int dev_type, QString *looked_at = nullptr);
    QString get_internal_upg_zek_preloader_file(const QString &hd_ver, int dev_type,
                                                QString *looked_at = nullptr);
    QString get_internal_upg_zek_flashloader_file(const QString &hd_ver, int dev_type,
                                                  QString *looked_at = nullptr);

    // A firmware part is current when the offered version text contains the reported one.
    // Versions are never ordered: any difference means the package version is installed.
    static bool version_is_current(const QString &offered, const QString &reported);

    // A hardware version names a folder of the package. Only a plain single folder name is
    // allowed to reach the file system: not empty, not "." or "..", no separator and no
    // control character.
    static bool hd_ver_is_safe(const QString &hd_ver);
    // "Config/UpgPath" names the package's folder below the internal upgrade folder by the
    // same rule; empty keeps the package in the internal upgrade folder itself.
    static bool upg_path_is_safe(const QString &upg_path);

    // The folder an image lookup lists: package root, role folder, hardware version and
    // subfolder ("/MCU/" or "/ZEK/"), as the log shows it. Empty for a type that has no role
    // folder. Says nothing about the parts' safety (see the two checks above).
    static QString image_folder(const QString &upg_path, const QString &hd_ver, int dev_type,
                                const QString &subfolder);

    // Why the image file at `path` cannot be sent, or an empty text when it can: it must be a
    // regular file (also behind a link; not a directory, device or FIFO) that opens and holds
    // 1 to `max_bytes` bytes. A refusal is logged with the path and the reason.
    static QString check_image(const QString &path, qint64 max_bytes);

  private:
    friend class Singleton<UpgVerManage>;
    UpgVerManage();
    ~UpgVerManage() override;

    // Outcome of one image lookup; each getter logs it under its own name.
    struct ImageLookup {
        bool unknown_type = false;
        QString refused_upg_path; // a "Config/UpgPath" that is not a plain folder name
        QString shown;            // the folder or file the log line names
        QString path;             // empty when the image is missing
    };

    static QString upg_path_setting();
    static QString package_root(const QString &upg_path);
    const UpgVerEntry *find_entry(const QString &hd_ver) const;
    static ImageLookup lookup_image(const QString &hd_ver, int dev_type, const QString &subfolder,
                                    const QString &pattern);

    QSettings *settings = nullptr;
    QString list_path;
    QList<UpgVerEntry> entries;
};
