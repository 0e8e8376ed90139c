// The message handler: file lines by type, the "console" filter, truncation per run, the
// echo's encoding, the fatal path and whole lines under concurrent logging.

#include "debuglog.h"
#include "logline.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTextCodec>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

QString read_text(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("<missing>");
    return QString::fromUtf8(f.readAll());
}

QByteArray read_echo(FILE *echo)
{
    std::fflush(echo);
    std::rewind(echo);
    QByteArray all;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, echo)) > 0)
        all.append(buf, int(n));
    return all;
}

class DebugLogTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("debuglog.txt");
        echo = std::tmpfile();
        ASSERT_NE(echo, nullptr);
    }
    void TearDown() override { std::fclose(echo); }

    QTemporaryDir dir;
    QString path;
    FILE *echo = nullptr;
    QTextCodec *utf8 = QTextCodec::codecForName("UTF-8");
};

struct LineCase {
    const char *what;
    QtMsgType type;
    QString msg;
    QString file; // expected file content
    QByteArray echo;
};

TEST_F(DebugLogTest, FileLineAndEchoByMessage)
{
    const LineCase cases[] = {
        // a debug message is written as its bare text
        {"debug", QtDebugMsg, "Find Com:COM3", "Find Com:COM3\n", "Find Com:COM3\n"},
        {"warning", QtWarningMsg, "no port", "Warning: no port\n", "no port\n"},
        {"critical", QtCriticalMsg, "lost", "Critical: lost\n", "lost\n"},
        // info is not one of the prefixed types
        {"info", QtInfoMsg, "hello", "hello\n", "hello\n"},
        // anything that mentions console stays off the file, but is echoed
        {"console filtered", QtDebugMsg, "to the console only", "", "to the console only\n"},
        {"console inside a word", QtWarningMsg, "xconsoley", "", "xconsoley\n"},
        // the filter is case-sensitive
        {"Console kept", QtDebugMsg, "Console", "Console\n", "Console\n"},
        // the text ends at its first NUL
        {"NUL", QtDebugMsg, QString::fromUtf8("abc\0def", 7), "abc\n", "abc\n"},
        // control characters (a device's version holding ESC [2J, a BEL, a title change) reach
        // neither the terminal nor the file; the line break of a trace line stays
        {"escape sequences", QtDebugMsg, QString("MCU:V1\x1b[2J\a\x1b]0;x\x07 ") + QChar(0x9b) + "\r",
         "MCU:V1.[2J..]0;x. ..\n", "MCU:V1.[2J..]0;x. ..\n"},
        {"line break kept", QtDebugMsg, "[ a.cpp : 1 : f ]\n delete", "[ a.cpp : 1 : f ]\n delete\n",
         "[ a.cpp : 1 : f ]\n delete\n"},
        // the file is UTF-8 without a byte-order mark
        {"Chinese", QtDebugMsg, QStringLiteral("串口超时"), QStringLiteral("串口超时\n"),
         "\xe4\xb8\xb2\xe5\x8f\xa3\xe8\xb6\x85\xe6\x97\xb6\n"},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(path);
        std::FILE *out = std::tmpfile();
        {
            DebugLog log(path, utf8, out);
            log.handle(c.type, c.msg);
        }
        EXPECT_EQ(read_text(path), c.file);
        EXPECT_EQ(read_echo(out), c.echo);
        std::fclose(out);
    }
}

TEST_F(DebugLogTest, EchoUsesTheConsoleCodecAndFileStaysUtf8)
{
    DebugLog log(path, QTextCodec::codecForName("ISO-8859-1"), echo);
    log.handle(QtDebugMsg, QStringLiteral("caf\u00e9"));
    EXPECT_EQ(read_echo(echo), QByteArray("caf\xe9\n"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("caf\xc3\xa9\n"));
    // after the first message every local 8-bit conversion is UTF-8
    EXPECT_EQ(QTextCodec::codecForLocale()->name(), QByteArray("UTF-8"));
}

TEST_F(DebugLogTest, EachRunStartsAnEmptyFile)
{
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("left over from an older run\n");
    }
    {
        DebugLog first(path, utf8, echo);
        first.handle(QtDebugMsg, "run 1 a");
        first.handle(QtDebugMsg, "run 1 b");
    }
    EXPECT_EQ(read_text(path), "run 1 a\nrun 1 b\n");
    DebugLog second(path, utf8, echo);
    second.handle(QtDebugMsg, "run 2");
    EXPECT_EQ(read_text(path), "run 2\n");
}

TEST_F(DebugLogTest, UnopenableFileIsRetriedOnTheNextMessage)
{
    const QString sub = dir.filePath("later");
    DebugLog log(sub + "/debuglog.txt", utf8, echo);
    log.handle(QtDebugMsg, "before the folder exists");
    // the operator is told once that the file is not written
    const QByteArray told = (sub + "/debuglog.txt not opened (No such file or directory): the log goes to "
                                   "standard output only\n")
                                .toUtf8();
    EXPECT_EQ(read_echo(echo), "before the folder exists\n" + told);
    EXPECT_EQ(log.problem().toUtf8() + '\n', told);
    ASSERT_TRUE(QDir().mkpath(sub));
    log.handle(QtDebugMsg, "after");
    EXPECT_EQ(read_text(sub + "/debuglog.txt"), "after\n");
}

// A planted link or a FIFO in the log's place: never followed or opened, the operator is told
// once which file and why, the messages still reach standard output.
TEST_F(DebugLogTest, LinkOrFifoInTheLogsPlaceIsRefused)
{
    const QString victim = dir.filePath("victim");
    {
        QFile v(victim);
        ASSERT_TRUE(v.open(QIODevice::WriteOnly));
        v.write("precious\n");
    }
    const QString fifo = dir.filePath("fifo.txt");
    ASSERT_EQ(mkfifo(qPrintable(fifo), 0600), 0);
    ASSERT_TRUE(QFile::link(victim, path));
    const struct {
        QString file;
        const char *reason;
    } rows[] = {{path, "a symbolic link"}, {fifo, "not a regular file"}};
    for (const auto &r : rows) {
        std::FILE *out = std::tmpfile();
        DebugLog log(r.file, utf8, out);
        log.handle(QtDebugMsg, "one");
        log.handle(QtDebugMsg, "two");
        const QString told =
            QStringLiteral("%1 not opened (%2): the log goes to standard output only").arg(r.file, r.reason);
        EXPECT_EQ(read_echo(out), ("one\n" + told + "\ntwo\n").toUtf8()) << r.reason;
        EXPECT_EQ(log.problem(), told);
        std::fclose(out);
    }
    EXPECT_EQ(read_text(victim), "precious\n");
}

// A full disk (here: the file size limit) cuts the file: the operator is told once.
TEST_F(DebugLogTest, FailedWriteIsToldOnce)
{
    struct rlimit old = {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // The echo goes to a pipe, which the limit does not cut.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    std::FILE *to_pipe = fdopen(pipe_fds[1], "w");
    struct rlimit small = old;
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    {
        DebugLog log(path, utf8, to_pipe);
        for (int i = 0; i < 5; ++i)
            log.handle(QtDebugMsg, QString(30, QChar('a' + i)));
        setrlimit(RLIMIT_FSIZE, &old);
        EXPECT_TRUE(log.problem().startsWith(path + " not written (")) << log.problem().toStdString();
    }
    std::fclose(to_pipe);
    QByteArray all(65536, '\0');
    const ssize_t n = read(pipe_fds[0], all.data(), size_t(all.size()));
    ::close(pipe_fds[0]);
    all.truncate(int(qMax<ssize_t>(n, 0)));
    EXPECT_EQ(all.count(" not written ("), 1) << all.constData();
    EXPECT_TRUE(all.endsWith(QByteArray(30, 'e') + '\n')) << all.constData();
    EXPECT_LE(QFileInfo(path).size(), 64); // cut at the limit
    std::signal(SIGXFSZ, old_handler);
}

TEST_F(DebugLogTest, FatalIsEchoedAndAbortsWithoutAFileLine)
{
    EXPECT_DEATH(
        {
            DebugLog log(path, utf8, stderr);
            log.handle(QtDebugMsg, "last words");
            log.handle(QtFatalMsg, "fatal boom");
        },
        "fatal boom");
    EXPECT_EQ(read_text(path), "last words\n");
}

TEST_F(DebugLogTest, LinesFromManyThreadsStayWhole)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 300;
    const QString tail(200, QLatin1Char('x'));
    {
        DebugLog log(path, utf8, echo);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i)
                    log.handle(QtDebugMsg, QStringLiteral("t%1 n%2 ").arg(t).arg(i) + tail);
            });
        for (std::thread &th : threads)
            th.join();
    }
    const QStringList lines = read_text(path).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), kThreads * kPerThread);
    for (const QString &l : lines)
        ASSERT_TRUE(l.startsWith('t') && l.endsWith(tail) && l.size() <= 220) << l.toStdString();
}

// A device that floods the line: the traffic dumps stop at the run's budget with one line
// that says so, while every other line still reaches the file and the echo keeps everything.
TEST_F(DebugLogTest, TrafficDumpsStopAtTheBudgetOtherLinesStay)
{
    DebugLog log(path, utf8, echo, 40);
    log.handle(QtDebugMsg, "start");
    for (const char *dump : {"aa bb ", "End Printf", "cc dd ", "End Printf", "ee ", "End Printf", "ff "})
        log.handle(QtDebugMsg, dump, true); // 7 + 11 + 7 + 11 + 4 bytes fill the 40 exactly
    log.handle(QtDebugMsg, "after");
    log.handle(QtWarningMsg, "warned");
    log.handle(QtDebugMsg, "End Printf", true);
    EXPECT_EQ(read_text(path),
              "start\naa bb \nEnd Printf\ncc dd \nEnd Printf\nee \n"
              "Traffic dumps cut: this run's 40 bytes of them are written, later ones are left "
              "out of the file\nafter\nWarning: warned\n");
    EXPECT_TRUE(read_echo(echo).endsWith("\nff \nafter\nwarned\nEnd Printf\n"));
}

// One dump line shows at most 256 bytes of a block and then the count of the rest; the
// installed handler knows the dump lines by their category.
TEST(DebugLogHandler, LongBlockDumpShowsItsHeadAndTheCountOfTheRest)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString old = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    debuglog_install();
    QByteArray block;
    for (int i = 0; i < 1000; ++i)
        block.append(char(i % 7 + 0x10));
    const QByteArray head = hex_dump_text(block.constData(), kHexDumpMaxBytes);
    struct {
        int size;
        QByteArray line;
    } const cases[] = {
        {kHexDumpMaxBytes, head},                          // exactly the bound: all of it
        {kHexDumpMaxBytes + 1, head + "... 1 more bytes"}, // one beyond
        {1000, head + "... 744 more bytes"},
        {3, "10 11 12 "},
    };
    QByteArray want;
    for (const auto &c : cases) {
        log_hex_dump(block.constData(), c.size);
        want += c.line + "\nEnd Printf\n";
    }
    qInstallMessageHandler(nullptr);
    QDir::setCurrent(old);
    EXPECT_EQ(read_text(dir.filePath("debuglog.txt")), QString::fromLatin1(want));
}

TEST(DebugLogHandler, InstalledHandlerWritesDebuglogInTheWorkingDirectory)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString old = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    debuglog_install();
    qDebug("plain %d", 7);
    qWarning() << "warned";
    qDebug() << "console line";
    qInstallMessageHandler(nullptr);
    QDir::setCurrent(old);
    EXPECT_EQ(read_text(dir.filePath("debuglog.txt")), "plain 7\nWarning: warned\n");
}

} // namespace
