#include "servicerecord.h"

#include "logline.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <mutex>

namespace
{

std::mutex g_append_mutex;

// RFC 4180 quoting. A field that a spreadsheet would take for a formula (the versions come
// from the device) gets a leading apostrophe, so opening the record never runs one.
QString csv_field(QString v)
{
    if (!v.isEmpty() && QStringLiteral("=+-@\t\r").contains(v[0]))
        v.prepend('\'');
    if (v.contains(',') || v.contains('"') || v.contains('\n') || v.contains('\r')) {
        v.replace(QLatin1String("\""), QLatin1String("\"\""));
        v = '"' + v + '"';
    }
    return v;
}

} // namespace

namespace service_record
{

QStringList columns()
{
    return {"time",     "port",       "type_before", "type_after", "mcu_before", "mcu_after", "hw_before",
            "hw_after", "zek_before", "zek_after",   "operation",  "result",     "cause",     "duration_s"};
}

QString csv_line(const ServiceEntry &e)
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
                                QString::number(e.duration_ms / 1000.0, 'f', 3)};
    QStringList out;
    for (const QString &f : fields)
        out.append(csv_field(f));
    return out.join(',');
}

bool append(const ServiceEntry &e, const QString &folder)
{
    std::lock_guard<std::mutex> lock(g_append_mutex);
    const QString path = folder + '/' + kRelativePath;
    if (!QDir().mkpath(QFileInfo(path).path())) {
        LOG_PLAIN("service record: cannot create the folder of %s", qUtf8Printable(path));
        return false;
    }
    QFile file(path);
    // Unbuffered: each line is one write at the end of the file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        LOG_PLAIN("service record: cannot open %s: %s", qUtf8Printable(path),
                  qUtf8Printable(file.errorString()));
        return false;
    }
    QByteArray text;
    if (file.size() == 0)
        text = columns().join(',').toUtf8() + '\n';
    text += csv_line(e).toUtf8() + '\n';
    if (file.write(text) != text.size() || !file.flush()) {
        LOG_PLAIN("service record: cannot write %s: %s", qUtf8Printable(path),
                  qUtf8Printable(file.errorString()));
        return false;
    }
    return true;
}

} // namespace service_record
