#pragma once
// Shared pieces of the window tests: virtual headsets on ptys, a scratch working folder
// with a settings file and an upgrade package, and a log capture.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

// One sim/vheadset process; the pty path is its first output line.
class VirtualHeadset
{
  public:
    explicit VirtualHeadset(const QStringList &args);
    ~VirtualHeadset();
    QString path() const { return pty_path; }
    bool ok() const { return !pty_path.isEmpty(); }
    QString record_file() const { return record; }
    // Drops the line as an unplugged adapter would (SIGUSR1 to our own child).
    void unplug();
    // Frames the headset received, one JSON object per line.
    QList<QByteArray> received() const;

  private:
    QProcess process;
    QString pty_path;
    QString record;
    std::unique_ptr<QTemporaryDir> dir;
};

// A working folder for the program: settings/<encoded name> with the given ini text and an
// upgrade package below internal_upg/. The process's current folder is switched to it for
// the life of the object.
class ScratchWorkdir
{
  public:
    explicit ScratchWorkdir(const QString &ini_text);
    ~ScratchWorkdir();
    QString path() const { return dir.path(); }
    // Adds a version list and, for each listed role folder, an MCU image of `image_size` bytes.
    void add_package(const QString &upg_path, const QString &list_ini, const QStringList &image_folders,
                     int image_size);

  private:
    QTemporaryDir dir;
    QString old_cwd;
};

// Collects every log line while it lives (and still prints them).
class LogCapture
{
  public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    int count(const QString &text) const;
    void clear();
};

// Processes events until `done` holds or `ms` have passed; returns `done()`.
bool wait_until(const std::function<bool()> &done, int ms);

// The standard Base64 text of an ini file as the settings store keeps it.
QByteArray encode_settings(const QString &ini_text);
