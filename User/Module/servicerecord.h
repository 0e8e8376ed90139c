#pragma once
// The service record: one CSV line per configuration, role change or upgrade, appended to
// records/service.csv below the working folder. The file is created with its header line on
// first use; every line is written whole with one append and flushed at once, so a crash
// never leaves half a line and several cards may append side by side.

#include <QDateTime>
#include <QString>
#include <QStringList>

struct ServiceEntry {
    QDateTime started;
    QString port;
    QString type_before, type_after;
    QString mcu_before, mcu_after;
    QString hw_before, hw_after;
    QString zek_before, zek_after;
    QString operation; // "configuration", "role change to master", "role change to slave", "upgrade"
    QString result;    // "ok", "failed", "stopped"
    QString cause;     // why it failed, in English
    qint64 duration_ms = 0;
    QString country_entry; // a configuration: Config/CountryCodeChose as it was written
    QString country_code;  // a configuration: the code written ("0x3C")
};

namespace service_record
{

constexpr char kRelativePath[] = "records/service.csv";

// The header line's column names, in order.
QStringList columns();
// One CSV line (without its line end) for the entry: all columns, or only the first
// `field_count` ones.
QString csv_line(const ServiceEntry &e, int field_count = -1);
// How many columns the lines of a file with this header line get: a header that is an
// earlier, shorter form of ours (a record begun before columns were added) gets its own
// number, any other header all of ours.
int columns_of_header(const QByteArray &header_line);
// Appends the entry below `folder` (the working folder by default); false when the file
// could not be written (logged; `problem` then says which file and why). A symbolic link or
// anything but a regular file in the record's place is refused.
bool append(const ServiceEntry &e, const QString &folder = QStringLiteral("."), QString *problem = nullptr);

} // namespace service_record
