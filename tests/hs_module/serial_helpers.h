#pragma once
// Test helpers for the serial layer: the headset's port settings, a raw pty pair, a log capture
// and the virtual headset as a child process.

#include "uart.h"

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

// The headset's line: 115200 baud, 8N1, no flow control.
inline const UartCfgInfo kCfg = {115200,
                                 UartPort::Data8,
                                 UartPort::NoParity,
                                 UartPort::OneStop,
                                 UartPort::NoFlowControl,
                                 UartPort::AllDirections};

// A pty pair. The test plays the device on the master; the code under test opens the slave
// path as its serial port. The slave stays open here too, so bytes written before the code
// under test opens it wait in the line like bytes on a real port.
class PtyPair
{
  public:
    PtyPair()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            qFatal("no pty");
        path_ = QString::fromLocal8Bit(ptsname(master_));
        termios t{};
        tcgetattr(master_, &t);
        cfmakeraw(&t);
        tcsetattr(master_, TCSANOW, &t);
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~PtyPair()
    {
        close_master();
        if (slave_ >= 0)
            ::close(slave_);
    }
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    QString path() const { return path_; }

    void write(const QByteArray &data)
    {
        qint64 done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(master_, data.constData() + done, size_t(data.size() - done));
            if (n > 0)
                done += n;
            else
                poll_master(POLLOUT, 50);
        }
    }

    // Whatever the code under test wrote, collected until `ms` pass without a byte.
    QByteArray read(int ms = 200)
    {
        QByteArray all;
        while (poll_master(POLLIN, ms)) {
            char buf[4096];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0)
                break;
            all.append(buf, int(n));
        }
        return all;
    }

    // Bytes written by the master and not yet read on the slave side.
    int pending_for_slave() const
    {
        int n = 0;
        ioctl(slave_, FIONREAD, &n);
        return n;
    }

    // The unplug: the client's port fails.
    void close_master()
    {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }

  private:
    bool poll_master(short events, int ms)
    {
        pollfd p{master_, events, 0};
        return ::poll(&p, 1, ms) > 0 && (p.revents & events);
    }

    int master_ = -1;
    int slave_ = -1;
    QString path_;
};

// Collects every log message while it lives, from any thread. The readers take the handler's
// lock too: the threads that log are often ordered before the reader only through Qt's event
// queue, which the thread sanitizer cannot see.
class LogCapture
{
  public:
    LogCapture()
    {
        clear();
        previous_ = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture() { qInstallMessageHandler(previous_); }

    // The lines so far: a list of its own, not a shared copy that the logging threads go on
    // growing.
    static QStringList lines()
    {
        std::lock_guard<std::mutex> lock(mutex());
        QStringList copy;
        copy.reserve(store().size());
        for (const QString &line : store())
            copy.append(line);
        return copy;
    }
    static void clear()
    {
        std::lock_guard<std::mutex> lock(mutex());
        store().clear();
    }
    static bool has(const QString &text) { return lines().contains(text); }
    static int count(const QString &text) { return lines().count(text); }
    // For trace lines: the message follows the header's line break after one blank.
    static int count_trace(const QString &message)
    {
        int n = 0;
        for (const QString &l : lines())
            if (l.startsWith(QLatin1String("[ ")) && l.endsWith(QLatin1String("] \n ") + message))
                ++n;
        return n;
    }
    // Trace lines whose header names the function `func` and whose message begins with
    // `message`.
    static int count_trace_from(const char *func, const QString &message)
    {
        int n = 0;
        for (const QString &l : lines()) {
            const int br = l.indexOf('\n');
            if (br > 0 && l.left(br).contains(QStringLiteral(": %1 ").arg(QLatin1String(func))) &&
                l.mid(br + 1).trimmed().startsWith(message))
                ++n;
        }
        return n;
    }

  private:
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    static QStringList &store()
    {
        static QStringList l;
        return l;
    }
    static void handler(QtMsgType, const QMessageLogContext &, const QString &msg)
    {
        std::lock_guard<std::mutex> lock(mutex());
        store().append(msg);
    }
    QtMessageHandler previous_ = nullptr;
};

// The virtual headset (sim/vheadset) as a child process on its own pty.
class VirtualHeadset
{
  public:
    explicit VirtualHeadset(const QStringList &args)
    {
        record_ = dir_.filePath(QStringLiteral("vheadset.jsonl"));
        const QString python = qEnvironmentVariable("ZP_PYTHON", QStringLiteral("python3"));
        proc_.setWorkingDirectory(qEnvironmentVariable("REPO_ROOT"));
        proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc_.start(python,
                    QStringList{"-m", "sim.vheadset", "--record", record_, "--max-seconds", "60"} + args);
        for (int i = 0; i < 100 && !proc_.canReadLine(); ++i)
            proc_.waitForReadyRead(100);
        path_ = QString::fromLocal8Bit(proc_.readLine()).trimmed();
    }
    ~VirtualHeadset()
    {
        proc_.terminate();
        if (!proc_.waitForFinished(3000))
            proc_.kill();
        proc_.waitForFinished(3000);
    }

    QString path() const { return path_; }
    qint64 pid() const { return proc_.processId(); }

    // The JSON lines recorded so far with the given "event" value.
    QList<QJsonObject> recorded(const QString &event) const
    {
        QList<QJsonObject> out;
        QFile f(record_);
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray &line : f.readAll().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.value(QStringLiteral("event")).toString() == event)
                out.append(o);
        }
        return out;
    }

  private:
    QTemporaryDir dir_;
    QString record_;
    QProcess proc_;
    QString path_;
};

inline QByteArray hex_bytes(const char *hex)
{
    return QByteArray::fromHex(hex);
}

// A device-to-tool frame written out by hand: AA DD cmd len payload check.
inline QByteArray device_frame(char cmd, const QByteArray &payload)
{
    QByteArray f;
    f.append(char(0xAA)).append(char(0xDD)).append(cmd);
    f.append(char(payload.size() & 0xFF)).append(char(payload.size() >> 8)).append(payload);
    char x = 0;
    for (char c : f)
        x ^= c;
    return f.append(x);
}
