#pragma once
// Pieces shared by the worker tests: a scratch working folder holding the settings file and
// an upgrade package, and a recorder for the signals a worker emits from its thread.

#include "settingmanage.h"
#include "upgvermanage.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>

// The process works in a temporary folder while this lives: settings and package are
// relative to the working directory.
class ScratchDir
{
  public:
    ScratchDir() : old_cwd(QDir::currentPath()) { QDir::setCurrent(dir.path()); }
    ~ScratchDir()
    {
        SettingManage::destroy_instance();
        QDir::setCurrent(old_cwd);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    // Replaces the stored settings file with the Base64 text of `ini`; the store reads it
    // when it is next created. An empty text removes the file.
    static void set_settings(const QByteArray &ini)
    {
        SettingManage::destroy_instance();
        QDir().mkpath(QStringLiteral("settings"));
        QFile::remove(SettingManage::stored_file_path());
        if (ini.isEmpty())
            return;
        QFile f(SettingManage::stored_file_path());
        if (f.open(QIODevice::WriteOnly))
            f.write(ini.toBase64());
    }

    // Writes `data` to `path` (relative to the scratch folder), creating its folders.
    static void put_file(const QString &path, const QByteArray &data)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.write(data);
    }

  private:
    QTemporaryDir dir;
    QString old_cwd;
};

// A scratch folder whose settings point the version manager at the package folder "pkg",
// and the manager itself, which ends before the folder does.
class UpgradeScratch
{
  public:
    UpgradeScratch()
    {
        ScratchDir::set_settings("[Config]\nUpgPath=pkg\n");
        UpgVerManage::get_instance();
    }
    ~UpgradeScratch() { UpgVerManage::destroy_instance(); }
    UpgradeScratch(const UpgradeScratch &) = delete;
    UpgradeScratch &operator=(const UpgradeScratch &) = delete;

  private:
    ScratchDir dir;
};

// Bytes 0, 1, 2, ... 250, 0, ... : every block of an image differs from its neighbours.
inline QByteArray pattern_image(int size)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>(i % 251);
    return data;
}

// Processes the test thread's events until `done` holds or `ms` pass. Between events the
// thread sleeps in the event loop (the workers' signals wake it); a timer wakes it every
// 10 ms for a condition that no event announces, such as a file of a virtual device.
inline bool wait_for(const std::function<bool()> &done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    QTimer tick;
    tick.start(10);
    while (!done() && clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}
