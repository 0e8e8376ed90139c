#pragma once
// The line forms every module of the headset tool logs with. All go through Qt's debug
// output, so the process-wide message handler writes them to "debuglog.txt".
//
//   LOG_TRACE() << "delete";          bracketed trace line: file, line, function, time
//   LOG_PLAIN("Uart Write Success: size = %d", n);   printf-style plain line
//   log_hex_dump(data, size);         "%x " per byte on one line, then "End Printf"
//                                     (category "traffic": the file caps them per run)
//
// A trace line spans two lines in the log:
//   [ /path/uart.cpp : 42 : uart_open "2026/12/19 04:25:30:123" ]
//    message
// The debug stream puts one blank after each item, so the header ends in a blank and the
// message follows the line break after exactly one blank.

#include <QByteArray>
#include <QDateTime>
#include <QDebug>
#include <QLoggingCategory>
#include <QString>

// Where a trace line comes from; a helper that logs for its caller takes one.
struct LogSite {
    const char *file;
    int line;
    const char *func;
};
#define LOG_SITE() (LogSite{__FILE__, __LINE__, __func__})

#define LOG_TRACE_AT(site)                                                                                   \
    qDebug() << "[" << (site).file << ":" << (site).line << ":" << (site).func                               \
             << QDateTime::currentDateTime().toString("yyyy/MM/dd hh:mm:ss:zzz") << "]"                      \
             << "\n"
#define LOG_TRACE() LOG_TRACE_AT(LOG_SITE())

#define LOG_PLAIN(...) qDebug(__VA_ARGS__)

// Lowercase hex without leading zeros, one blank after each byte: 0x0a 0xbb -> "a bb ".
inline QByteArray hex_dump_text(const void *data, int size)
{
    static const char kDigits[] = "0123456789abcdef";
    QByteArray text;
    if (data == nullptr || size <= 0)
        return text;
    text.reserve(size * 3);
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (int i = 0; i < size; ++i) {
        if (bytes[i] >= 0x10)
            text.append(kDigits[bytes[i] >> 4]);
        text.append(kDigits[bytes[i] & 0x0f]);
        text.append(' ');
    }
    return text;
}

// A traffic dump shows at most this many bytes of a block; a longer block ends its line with
// the count of the rest, so that one burst never makes one huge line.
constexpr int kHexDumpMaxBytes = 256;

// The category of the traffic dump lines: the log file caps what one run writes of them.
constexpr char kTrafficLogCategory[] = "traffic";
inline const QLoggingCategory &traffic_log()
{
    static const QLoggingCategory category(kTrafficLogCategory);
    return category;
}

// Logs a block as two plain lines: its bytes in hex (at most kHexDumpMaxBytes of them, then
// "... N more bytes"), then "End Printf".
inline void log_hex_dump(const void *data, int size)
{
    QByteArray text = hex_dump_text(data, size < kHexDumpMaxBytes ? size : kHexDumpMaxBytes);
    if (size > kHexDumpMaxBytes)
        text += "... " + QByteArray::number(size - kHexDumpMaxBytes) + " more bytes";
    qCDebug(traffic_log(), "%s", text.constData());
    qCDebug(traffic_log(), "End Printf");
}
