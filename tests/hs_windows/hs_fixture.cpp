/*
 * Backs the window tests with a child-process headset, a temporary working folder and a
 * message-handler hook. A test builds the folder first, because relative paths resolve against it
 * once it is the current directory, then starts headsets and hands their pty paths to the code
 * under test. Log lines from all threads meet in one mutex-guarded list that every capture shares,
 * while wait_until keeps the calling thread's events running until a condition holds.
 */
#include "hs_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QThread>

#include <mutex>

#include <csignal>
#include <sys/types.h>

namespace
{

constexpr int kHeadsetStartMs = 10000;
// A headset ends by itself if the test dies before it can end it (a crash skips destructors).
const char kHeadsetLifeS[] = "300";

std::mutex g_log_mutex;
QStringList g_log_lines;
QtMessageHandler g_previous_handler = nullptr;
int g_capture_depth = 0;

// Runs in whichever thread logs. The lock ends before the previous handler is called, so a slow
// handler does not hold up other logging threads. Lines are passed on only when HS_TEST_VERBOSE is
// set.
void capture_handler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_log_lines.append(msg);
    }
    if (qEnvironmentVariableIsSet("HS_TEST_VERBOSE") && g_previous_handler)
        g_previous_handler(type, context, msg);
}

QString python()
{
    const QString p = qEnvironmentVariable("ZP_PYTHON");
    return p.isEmpty() ? QString("python3") : p;
}

} // namespace

// Blocks until the child prints its pty path. If it exits early or stays silent for the whole
// start limit, pty_path stays empty and ok() returns false.
VirtualHeadset::VirtualHeadset(const QStringList &args) : dir(new QTemporaryDir())
{
    record = dir->filePath("frames.jsonl");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PYTHONPATH", qEnvironmentVariable("REPO_ROOT"));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(python(),
                  QStringList{"-m", "sim.vheadset", "--record", record, "--max-seconds", kHeadsetLifeS} +
                      args);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kHeadsetStartMs && !process.canReadLine()) {
        // A false return may just mean 100 ms without output, so only a process that has ended
        // breaks the loop.
        if (!process.waitForReadyRead(100) && process.state() == QProcess::NotRunning)
            break;
    }
    if (process.canReadLine())
        pty_path = QString::fromUtf8(process.readLine()).trimmed();
}

VirtualHeadset::~VirtualHeadset()
{
    // Our own child, ended by its pid through QProcess.
    process.terminate();
    if (!process.waitForFinished(2000)) {
        process.kill();
        process.waitForFinished(2000);
    }
}

void VirtualHeadset::unplug()
{
    ::kill(static_cast<pid_t>(process.processId()), SIGUSR1);
}

QList<QByteArray> VirtualHeadset::received() const
{
    QFile f(record);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> out;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (!line.trimmed().isEmpty())
            out.append(line);
    }
    return out;
}

QByteArray encode_settings(const QString &ini_text)
{
    return ini_text.toUtf8().toBase64();
}

ScratchWorkdir::ScratchWorkdir(const QString &ini_text) : old_cwd(QDir::currentPath())
{
    QDir(dir.path()).mkpath("settings");
    QFile f(dir.filePath("settings/" + QByteArray("t3946.ini").toBase64()));
    if (f.open(QIODevice::WriteOnly))
        f.write(encode_settings(ini_text));
    f.close();
    QDir::setCurrent(dir.path());
}

// The body runs before the members are destroyed, so the process has left the folder when
// QTemporaryDir removes it.
ScratchWorkdir::~ScratchWorkdir()
{
    QDir::setCurrent(old_cwd);
}

// With "pkg" and "MASTER_HEADSET/HW1" the image lands in
// internal_upg/pkg/MASTER_HEADSET/HW1/MCU/app.bin.
void ScratchWorkdir::add_package(const QString &upg_path, const QString &list_ini,
                                 const QStringList &image_folders, int image_size)
{
    const QString root = dir.filePath("internal_upg/" + upg_path);
    QDir().mkpath(root);
    QFile list(root + "/T3946_upg.ini");
    if (list.open(QIODevice::WriteOnly))
        list.write(list_ini.toUtf8());
    list.close();
    for (const QString &folder : image_folders) {
        QDir().mkpath(root + "/" + folder + "/MCU");
        QFile image(root + "/" + folder + "/MCU/app.bin");
        if (!image.open(QIODevice::WriteOnly))
            continue;
        QByteArray bytes(image_size, '\0');
        // A repeatable pattern, 3, 10, 17 and so on, wrapping at 256: index 36 gives 255, index 37
        // gives 6.
        for (int i = 0; i < image_size; ++i)
            bytes[i] = char((i * 7 + 3) & 0xFF);
        image.write(bytes);
    }
}

LogCapture::LogCapture()
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    // Only the outermost capture installs the handler; a nested one would otherwise save
    // capture_handler as its own predecessor and recurse. Nesting still empties the shared list.
    if (g_capture_depth++ == 0)
        g_previous_handler = qInstallMessageHandler(capture_handler);
    g_log_lines.clear();
}

LogCapture::~LogCapture()
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (--g_capture_depth == 0)
        qInstallMessageHandler(g_previous_handler);
}

QStringList LogCapture::lines() const
{
    // A list of its own, not a shared copy that the logging threads go on growing.
    std::lock_guard<std::mutex> lock(g_log_mutex);
    QStringList copy;
    copy.reserve(g_log_lines.size());
    for (const QString &line : g_log_lines)
        copy.append(line);
    return copy;
}

// Counts matching lines, not occurrences, and by substring: "Id:1" also matches "Id:12". The lock
// is taken inside lines(), since this mutex cannot be locked twice by one thread.
int LogCapture::count(const QString &text) const
{
    int n = 0;
    for (const QString &line : lines()) {
        if (line.contains(text))
            ++n;
    }
    return n;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log_lines.clear();
}

bool wait_until(const std::function<bool()> &done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}
