#pragma once
// The settings files of a scratch working directory ("./settings" below it), for the settings
// store's and the settings editor's tests: whole-file reads and writes, coreutils' Base64 of
// a text, and the working directory itself.

#include "settingmanage.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

inline QByteArray read_all(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

inline void write_all(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

inline QByteArray coreutils_base64(const QByteArray &input)
{
    QProcess p;
    p.start("base64", {"-w0"});
    if (!p.waitForStarted(5000))
        return "base64 did not start";
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(5000))
        return "base64 did not finish";
    return p.readAllStandardOutput();
}

inline const QString kStored = "./settings/dDM5NDYuaW5p";
inline const QString kTmp = "./settings/tmp";

// The stored file holding the Base64 of an ini text.
inline void store_ini(const QByteArray &ini)
{
    write_all(kStored, ini.toBase64());
}

// A fresh working directory with an empty "settings" folder while it lives; the old one and
// no settings store afterwards.
class SettingsScratch
{
  public:
    SettingsScratch() : old_cwd_(QDir::currentPath())
    {
        ok_ = dir_.isValid() && QDir::setCurrent(dir_.path()) && QDir().mkdir("settings");
    }
    ~SettingsScratch()
    {
        SettingManage::destroy_instance();
        QDir::setCurrent(old_cwd_);
    }
    bool ok() const { return ok_; }

  private:
    QString old_cwd_;
    QTemporaryDir dir_;
    bool ok_ = false;
};
