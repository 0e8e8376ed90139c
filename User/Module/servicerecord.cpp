#include "servicerecord.h"

#include "devicetext.h"
#include "logline.h"
#include "platform_outfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <mutex>

namespace
{

std::mutex g_append_mutex;
// The one number among the columns: it stays unquoted.
constexpr int kDurationColumn = 13;

// A text field, quoted as RFC 4180 says. Control characters (the versions come from the
// device) are shown as ".". Wherever a spreadsheet would start a cell, at the start or
// after a separator it may split on (",", ";", tab), a character that starts a formula gets
// an apostrophe before it, so opening the record never runs one.
QString csv_text_field(const QString &value)
{
    const QString v = printable_device_text(value);
    QString out;
    out.reserve(v.size() + 2);
    for (int i = 0; i < v.size(); ++i) {
        const bool cell_start = i == 0 || QStringLiteral(",;\t").contains(v[i - 1]);
        if (cell_start && QStringLiteral("=+-@").contains(v[i]))
            out += '\'';
        out += v[i] == '"' ? QStringLiteral("\"\"") : QString(v[i]);
    }
    return '"' + out + '"';
}

} // namespace

namespace service_record
{

QStringList columns()
{
    return {"time",      "port",       "type_before",   "type_after",  "mcu_before", "mcu_after",
            "hw_before", "hw_after",   "zek_before",    "zek_after",   "operation",  "result",
            "cause",     "duration_s", "country_entry", "country_code"};
}

QString csv_line(const ServiceEntry &e, int field_count)
{
    const QStringList fields = {e.started.toOffsetFromUtc(e.started.offsetFromUtc()).toString(Qt::ISODate),
                                e.port,
                                e.type_before,
                                e.type_after,
                                e.mcu_before,
                                e.mcu_after,
                                e.hw_before,
                                e.hw_after,
                                e.zek_before,
                                e.zek_after,
                                e.operation,
                                e.result,
                                e.cause,
                                QString::number(e.duration_ms / 1000.0, 'f', 3),
                                e.country_entry,
                                e.country_code};
    QStringList out;
    for (int i = 0; i < fields.size() && (field_count < 0 || i < field_count); ++i)
        out.append(i == kDurationColumn ? fields[i] : csv_text_field(fields[i]));
    return out.join(',');
}

int columns_of_header(const QByteArray &header_line)
{
    const QStringList all = columns();
    const QStringList names = QString::fromUtf8(header_line.trimmed()).split(',');
    if (names.size() < all.size() && names == all.mid(0, names.size()))
        return names.size();
    return all.size();
}

bool append(const ServiceEntry &e, const QString &folder, QString *problem)
{
    std::lock_guard<std::mutex> lock(g_append_mutex);
    const QString path = folder + '/' + kRelativePath;
    auto fail = [&](const QString &text) {
        LOG_PLAIN("service record: %s", qUtf8Printable(text));
        if (problem != nullptr)
            *problem = text;
        return false;
    };
    if (!QDir().mkpath(QFileInfo(path).path()))
        return fail(QStringLiteral("cannot create the folder of %1").arg(path));
    QFile file(path);
    QString reason;
    bool refused = false;
    // Unbuffered: each line is one write at the end of the file.
    if (!open_output_file(file, true, reason, refused))
        return fail(QStringLiteral("%1 %2 (%3)").arg(refused ? "refused" : "cannot open", path, reason));
    QByteArray text;
    int field_count = -1;
    if (file.size() == 0) {
        text = columns().join(',').toUtf8() + '\n';
    } else {
        // A record begun by an earlier version keeps its header: its lines keep its columns.
        QFile header(path);
        if (header.open(QIODevice::ReadOnly))
            field_count = columns_of_header(header.readLine(4096));
    }
    text += csv_line(e, field_count).toUtf8() + '\n';
    if (file.write(text) != text.size() || !file.flush())
        return fail(QStringLiteral("cannot write %1 (%2)").arg(path, file.errorString()));
    return true;
}

} // namespace service_record
