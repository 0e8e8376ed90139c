// The service record: how a line carries what a device reported (control characters, text a
// spreadsheet would run) and how the file is written.

#include "servicerecord.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace
{

// The line of an entry whose MCU version (device text) is `mcu`; the other fields plain.
QString line_with_mcu(const QString &mcu)
{
    ServiceEntry e;
    e.started = QDateTime(QDate(2026, 12, 19), QTime(10, 0), Qt::OffsetFromUTC, 3600);
    e.port = "/dev/ttyUSB0";
    e.type_before = "t3947-PU";
    e.mcu_before = mcu;
    e.operation = "configuration";
    e.result = "ok";
    e.duration_ms = 1500;
    e.country_entry = "EU";
    e.country_code = "0x3C";
    return service_record::csv_line(e);
}

TEST(ServiceRecord, DeviceTextIsQuotedShownPrintableAndNeverRunAsAFormula)
{
    struct Row {
        const char *what;
        QString mcu;
        QString field; // as it stands in the line
    };
    const Row rows[] = {
        {"plain version", "V1.2", "\"V1.2\""},
        {"escape sequence clearing the screen", "V1\x1b[2J", "\"V1.[2J\""},
        {"bell and a line break", QString("V\a1\r\n"), "\"V.1..\""},
        {"quote doubled", "V\"1", "\"V\"\"1\""},
        {"formula at the start", "=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"each formula start", "+1", "\"'+1\""},
        {"minus", "-1+2", "\"'-1+2\""},
        {"at sign", "@SUM(A1)", "\"'@SUM(A1)\""},
        {"after a semicolon, as a spreadsheet splitting at ; sees it", "V1;=cmd|' /C calc'!A0",
         "\"V1;'=cmd|' /C calc'!A0\""},
        {"after a comma", "V1,+1", "\"V1,'+1\""},
        {"a tab is shown as a dot, which starts no cell", "V1\t=1", "\"V1.=1\""},
        {"an equals sign inside stays", "V1=2", "\"V1=2\""},
    };
    for (const Row &r : rows) {
        const QString line = line_with_mcu(r.mcu);
        EXPECT_TRUE(line.contains(",\"t3947-PU\",\"\"," + r.field + ","))
            << r.what << ": " << line.toStdString();
    }
    // every text field quoted, the duration a plain number
    EXPECT_EQ(
        line_with_mcu("V1").toStdString(),
        "\"2026-12-19T10:00:00+01:00\",\"/dev/ttyUSB0\",\"t3947-PU\",\"\",\"V1\",\"\",\"\",\"\",\"\",\"\","
        "\"configuration\",\"ok\",\"\",1.500,\"EU\",\"0x3C\"");
}

TEST(ServiceRecord, FirstAppendWritesTheHeaderThenOneLinePerEntry)
{
    QTemporaryDir dir;
    ServiceEntry e;
    e.started = QDateTime::currentDateTime();
    e.operation = "upgrade";
    e.result = "failed";
    ASSERT_TRUE(service_record::append(e, dir.path()));
    ASSERT_TRUE(service_record::append(e, dir.path()));
    QFile f(dir.filePath(service_record::kRelativePath));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    ASSERT_EQ(lines.size(), 4); // header, two entries, the empty rest after the last line end
    EXPECT_EQ(lines[0], service_record::columns().join(',').toUtf8());
    EXPECT_EQ(lines[1], lines[2]);
    EXPECT_TRUE(lines[3].isEmpty());
}

// A record begun before the configuration columns existed keeps its header, and its new
// lines keep its number of fields, so a reader of that file never meets a ragged line.
TEST(ServiceRecord, ARecordBegunWithFewerColumnsKeepsThem)
{
    QTemporaryDir dir;
    const QStringList earlier = service_record::columns().mid(0, 14);
    ASSERT_TRUE(QDir(dir.path()).mkpath("records"));
    QFile old(dir.filePath(service_record::kRelativePath));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write(earlier.join(',').toUtf8() + "\n");
    old.close();
    ServiceEntry e;
    e.started = QDateTime::currentDateTime();
    e.operation = "configuration";
    e.result = "ok";
    e.country_entry = "EU";
    ASSERT_TRUE(service_record::append(e, dir.path()));
    QFile f(dir.filePath(service_record::kRelativePath));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], earlier.join(',').toUtf8());
    EXPECT_EQ(lines[1], service_record::csv_line(e, 14).toUtf8());
    EXPECT_EQ(lines[1].count(',') + 1, 14) << lines[1].toStdString();

    const struct {
        const char *what;
        QByteArray header;
        int columns;
    } rows[] = {
        {"ours", service_record::columns().join(',').toUtf8(), 16},
        {"ours with CR LF", service_record::columns().join(',').toUtf8() + "\r\n", 16},
        {"an earlier, shorter form", earlier.join(',').toUtf8() + "\n", 14},
        {"someone else's header", "a,b,c\n", 16},
        {"no header at all", "", 16},
    };
    for (const auto &r : rows)
        EXPECT_EQ(service_record::columns_of_header(r.header), r.columns) << r.what;
}

// A planted link or a FIFO where the record belongs: refused with a message naming the file,
// never followed (the victim stays as it was) and never waited on.
TEST(ServiceRecord, LinkOrFifoInTheRecordsPlaceIsRefused)
{
    const struct {
        const char *what;
        bool fifo;
        const char *reason;
    } rows[] = {{"link", false, "a symbolic link"}, {"fifo", true, "not a regular file"}};
    for (const auto &r : rows) {
        QTemporaryDir dir;
        const QString victim = dir.filePath("victim");
        {
            QFile v(victim);
            ASSERT_TRUE(v.open(QIODevice::WriteOnly));
            v.write("precious\n");
        }
        ASSERT_TRUE(QDir(dir.path()).mkpath("records"));
        const QString place = dir.filePath(service_record::kRelativePath);
        if (r.fifo) {
            ASSERT_EQ(mkfifo(qPrintable(place), 0600), 0);
        } else {
            ASSERT_TRUE(QFile::link(victim, place));
        }
        ServiceEntry e;
        e.started = QDateTime::currentDateTime();
        QString problem;
        EXPECT_FALSE(service_record::append(e, dir.path(), &problem)) << r.what;
        EXPECT_EQ(problem, QStringLiteral("refused %1 (%2)").arg(place, r.reason));
        QFile v(victim);
        ASSERT_TRUE(v.open(QIODevice::ReadOnly));
        EXPECT_EQ(v.readAll(), QByteArray("precious\n"));
    }
}

} // namespace
