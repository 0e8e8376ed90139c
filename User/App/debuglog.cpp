#include "debuglog.h"

#include "devicetext.h"
#include "logline.h"
#include "platform_outfile.h"

#include <QTextCodec>

#include <cstdlib>
#include <cstring>

namespace
{
constexpr char kFileFilterWord[] = "console";
constexpr char kLogFileName[] = "debuglog.txt";
} // namespace

DebugLog::DebugLog(const QString &file_path, QTextCodec *console, FILE *echo, qint64 dump_budget)
    : file_path_(file_path), console_(console), echo_(echo), dump_budget_(dump_budget)
{
}

QString debuglog_file_line(QtMsgType type, const QString &text)
{
    switch (type) {
    case QtWarningMsg:
        return QStringLiteral("Warning: %1").arg(text);
    case QtCriticalMsg:
        return QStringLiteral("Critical: %1").arg(text);
    case QtFatalMsg:
        return QStringLiteral("Fatal: %1").arg(text);
    default:
        return text;
    }
}

void DebugLog::handle(QtMsgType type, const QString &msg, bool traffic_dump)
{
    mutex_.lock();
    // From the first message on, all local 8-bit conversions of the program are UTF-8.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    const QByteArray utf8 = msg.toUtf8();
    // Ends at the first NUL. A control character (a device's text holding ESC or BEL, say)
    // never reaches the terminal or the file as it is.
    const QString text = printable_text(QString::fromUtf8(utf8.constData()), true);

    const QByteArray echo = console_->fromUnicode(text);
    std::fwrite(echo.constData(), 1, static_cast<size_t>(echo.size()), echo_);
    std::fputc('\n', echo_);
    std::fflush(echo_);
    if (type == QtFatalMsg)
        std::abort(); // the log keeps everything up to here; the mutex stays held

    if (!file_) {
        file_ = std::make_unique<QFile>(file_path_);
        stream_ = std::make_unique<QTextStream>(file_.get());
        stream_->setCodec("UTF-8");
    }
    if (!file_->isOpen()) {
        QString reason;
        bool refused = false;
        if (!open_output_file(*file_, false, reason, refused))
            note_problem(QStringLiteral("%1 not opened (%2): the log goes to standard output only")
                             .arg(file_path_, reason));
    }
    if (file_->isOpen() && !msg.contains(QLatin1String(kFileFilterWord))) {
        QString line = debuglog_file_line(type, text);
        bool write = true;
        if (traffic_dump) {
            // A device that floods the line must not fill the disk: dumps stop at the budget.
            const qint64 size = line.toUtf8().size() + 1;
            if (!dumps_cut_ && dump_written_ + size > dump_budget_) {
                dumps_cut_ = true;
                line =
                    QStringLiteral("Traffic dumps cut: this run's %1 bytes of them are written, later ones "
                                   "are left out of the file")
                        .arg(dump_written_);
            } else if (dumps_cut_) {
                write = false;
            } else {
                dump_written_ += size;
            }
        }
        if (write) {
            *stream_ << line << '\n';
            stream_->flush();
            if (stream_->status() != QTextStream::Ok) {
                note_problem(QStringLiteral("%1 not written (%2): the log goes to standard output only")
                                 .arg(file_path_, file_->errorString()));
                stream_->resetStatus();
            }
        }
    }
    mutex_.unlock();
}

void DebugLog::note_problem(const QString &text)
{
    // The caller holds the mutex. Only the first problem is echoed: a full disk fails every
    // line from then on.
    if (!problem_.isEmpty())
        return;
    problem_ = text;
    const QByteArray echo = console_->fromUnicode(text);
    std::fwrite(echo.constData(), 1, static_cast<size_t>(echo.size()), echo_);
    std::fputc('\n', echo_);
    std::fflush(echo_);
}

QString DebugLog::problem() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return problem_;
}

namespace
{

DebugLog *process_log()
{
    // Created on the first message, before the handler switches the locale codec, so the
    // echo keeps the console's own encoding. Never destroyed: threads and static destructors
    // may still log while the process exits, and every line is flushed already.
    static DebugLog *const log =
        new DebugLog(QString::fromLatin1(kLogFileName), QTextCodec::codecForLocale(), stdout);
    return log;
}

} // namespace

void debuglog_handler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    const bool traffic =
        context.category != nullptr && std::strcmp(context.category, kTrafficLogCategory) == 0;
    process_log()->handle(type, msg, traffic);
}

QString debuglog_problem()
{
    return process_log()->problem();
}

void debuglog_install()
{
    qInstallMessageHandler(debuglog_handler);
}
