#pragma once
// The headset tool's one message handler: every qDebug/qWarning/qCritical/qFatal of every
// thread is echoed to standard output and appended to "debuglog.txt".

#include <QFile>
#include <QString>
#include <QTextStream>
#include <QtGlobal>

#include <cstdio>
#include <memory>
#include <mutex>

class QTextCodec;

class DebugLog
{
  public:
    // What one run writes to the file of traffic dump lines, at most.
    static constexpr qint64 kDumpBudgetBytes = 16 * 1024 * 1024;

    // `console` encodes the echo written to `echo`; the file is always UTF-8.
    DebugLog(const QString &file_path, QTextCodec *console, FILE *echo,
             qint64 dump_budget = kDumpBudgetBytes);

    // One message: echo, then (unless it mentions "console") one line in the file.
    // A fatal message aborts the process right after the echo. Traffic dump lines reach
    // the file only until they have used this run's budget; the first one beyond it is
    // replaced by a line that says so, and every other line is written as always.
    void handle(QtMsgType type, const QString &msg, bool traffic_dump = false);

    // Why the file is not written: it could not be opened (a symbolic link or anything but a
    // regular file is refused) or a write failed (a full disk). Empty while all is well. The
    // first such problem is also echoed as a line of its own.
    QString problem() const;

  private:
    void note_problem(const QString &text);

    mutable std::mutex mutex_;
    QString problem_;
    QString file_path_;
    QTextCodec *console_;
    FILE *echo_;
    std::unique_ptr<QFile> file_;
    std::unique_ptr<QTextStream> stream_;
    qint64 dump_budget_;
    qint64 dump_written_ = 0;
    bool dumps_cut_ = false;
};

// The file line for a message of the given type ("Warning: %1" and so on).
QString debuglog_file_line(QtMsgType type, const QString &text);

// Qt message handler over the process-wide log on "debuglog.txt" in the working directory.
void debuglog_handler(QtMsgType type, const QMessageLogContext &context, const QString &msg);

// Installs debuglog_handler for the rest of the process.
void debuglog_install();

// The process log's problem (DebugLog::problem), for the windows to show.
QString debuglog_problem();
