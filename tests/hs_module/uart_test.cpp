// Uart over a real pty: life cycle, refused operations, stale input, hex dump, unplug.

#include "port_lock.h"
#include "serial_helpers.h"
#include "uart.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSerialPort>
#include <QtTest>

#include <memory>

// Drives a Uart over a pseudo-terminal: the Uart opens one end by its path and the test plays the
// device on the other. The calls have an order, uart_init once, then uart_open, then writes, and a
// call out of order returns -1 and leaves a log line, which LogCapture collects for the checks.
// Received bytes and errors arrive as signals from the event loop, so the tests wait for them with
// the QTRY macros, and wait a little longer where nothing more may come.
class UartTest : public QObject
{
    Q_OBJECT
  private slots:
    void init_and_open_are_refused_twice();
    void write_refuses_bad_blocks_data();
    void write_refuses_bad_blocks();
    void write_reaches_the_line_with_a_hex_dump();
    void bytes_waiting_before_open_are_discarded();
    void unplug_reports_once_and_closes();
    void destroying_a_closed_uart_logs_both_lines();
    void a_port_another_program_holds_is_left_to_it();
};

// Takes one Uart through its states and tries the wrong call in each: open before init, init
// without a configuration, a second init, a second open, a second close.
void UartTest::init_and_open_are_refused_twice()
{
    PtyPair pty;
    LogCapture log;
    Uart uart(pty.path());
    const QString port = pty.path();

    QCOMPARE(uart.uart_open(QIODevice::ReadWrite), -1);
    QVERIFY(LogCapture::has("Uart Not init! port:" + port));

    QCOMPARE(uart.uart_init(nullptr), -1);
    QVERIFY(LogCapture::has("uart init failed!  bad parm!!"));
    // The refused null configuration did not count as an init, so this first real one still
    // succeeds.
    QCOMPARE(uart.uart_init(&kCfg), 0);
    QCOMPARE(uart.uart_init(&kCfg), -1);
    QVERIFY(LogCapture::has("uart init failed!  already inited!!"));

    QCOMPARE(uart.uart_open(QIODevice::ReadWrite), 0);
    QVERIFY(uart.uart_is_open());
    QCOMPARE(uart.uart_open(QIODevice::ReadWrite), -1);
    QVERIFY(LogCapture::has("Uart already open! port:" + port));

    QCOMPARE(uart.uart_close(), 0);
    QCOMPARE(uart.uart_close(), -1);
    QVERIFY(LogCapture::has("Uart not open! port:" + port));
    // still inited: it opens again without a second init
    QCOMPARE(uart.uart_open(QIODevice::ReadWrite), 0);

    Uart missing(QStringLiteral("/dev/nonexistent-tty"));
    // init succeeds even for a device that does not exist; the open is where it fails.
    QCOMPARE(missing.uart_init(&kCfg), 0);
    QCOMPARE(missing.uart_open(QIODevice::ReadWrite), -1);
    QVERIFY(LogCapture::has("Uart Open failed! port:/dev/nonexistent-tty"));
}

void UartTest::write_refuses_bad_blocks_data()
{
    QTest::addColumn<bool>("open");
    QTest::addColumn<bool>("null_data");
    QTest::addColumn<int>("size");
    // The start of the expected log line. The port path is appended in the test, since it is known
    // only once the pty exists.
    QTest::addColumn<QString>("line");
    // zero bytes on an open port
    QTest::newRow("zero size") << true << false << 0 << "uart_write Bad parm! port:";
    // a negative size is no block either
    QTest::newRow("negative size") << true << false << -1 << "uart_write Bad parm! port:";
    // no data at all
    QTest::newRow("null data") << true << true << 4 << "uart_write Bad parm! port:";
    // a good block on a closed port
    QTest::newRow("closed port") << false << false << 4 << "Uart not open! port:";
}

void UartTest::write_refuses_bad_blocks()
{
    QFETCH(bool, open);
    QFETCH(bool, null_data);
    QFETCH(int, size);
    QFETCH(QString, line);
    PtyPair pty;
    Uart uart(pty.path());
    QCOMPARE(uart.uart_init(&kCfg), 0);
    if (open)
        QCOMPARE(uart.uart_open(QIODevice::ReadWrite), 0);
    // Captures from here on, so lines from init and open stay out of the check.
    LogCapture log;
    const char data[4] = {1, 2, 3, 4};
    QCOMPARE(uart.uart_write(null_data ? nullptr : data, size), -1);
    QVERIFY(LogCapture::has(line + pty.path()));
    // Serial writes go out from the event loop; without this turn an empty read would not show
    // that nothing was queued.
    QCoreApplication::processEvents();
    QCOMPARE(pty.read(50), QByteArray());
}

void UartTest::write_reaches_the_line_with_a_hex_dump()
{
    PtyPair pty;
    Uart uart(pty.path());
    QCOMPARE(uart.uart_init(&kCfg), 0);
    QCOMPARE(uart.uart_open(QIODevice::ReadWrite), 0);
    LogCapture log;
    const QByteArray block = hex_bytes("0abb00ff10");
    QCOMPARE(uart.uart_write(block.constData(), block.size()), block.size());
    // lowercase, no leading zeros, one blank after each byte
    QCOMPARE(LogCapture::lines(),
             (QStringList{"Uart Write Success: size = 5", "a bb 0 ff 10 ", "End Printf"}));
    QByteArray seen;
    // The macro evaluates its condition again and again, so every pass appends what has arrived
    // and a block that comes in parts still adds up. Surplus bytes would break the equality.
    QTRY_VERIFY_WITH_TIMEOUT((seen += pty.read(10)) == block, 2000);

    LogCapture::clear();
    // Switches off the size line and the dump together; the write itself still returns the full
    // size.
    uart.uart_set_print(false);
    QVERIFY(!uart.uart_get_print());
    QCOMPARE(uart.uart_write(block.constData(), block.size()), block.size());
    QVERIFY(LogCapture::lines().isEmpty());
}

void UartTest::bytes_waiting_before_open_are_discarded()
{
    PtyPair pty;
    Uart uart(pty.path());
    QByteArray got;
    connect(&uart, &Uart::uart_signal_ready_read, [&](QByteArray &block) { got += block; });
    QCOMPARE(uart.uart_init(&kCfg), 0);
    pty.write("stale");
    // The five bytes must be in the tty's input queue before the open. If they came later, they
    // would be ordinary input and the test would depend on timing.
    QTRY_COMPARE_WITH_TIMEOUT(pty.pending_for_slave(), 5, 2000);

    QCOMPARE(uart.uart_open(QIODevice::ReadWrite), 0);
    pty.write("fresh");
    QTRY_COMPARE_WITH_TIMEOUT(got, QByteArray("fresh"), 2000);
    // Gives stale bytes that were merely delayed the time to show up in got.
    QTest::qWait(50);
    QCOMPARE(got, QByteArray("fresh"));
}

void UartTest::unplug_reports_once_and_closes()
{
    PtyPair pty;
    Uart uart(pty.path());
    int errors = 0;
    connect(&uart, &Uart::uart_signal_on_err, [&] { ++errors; });
    QCOMPARE(uart.uart_init(&kCfg), 0);
    QCOMPARE(uart.uart_open(QIODevice::ReadWrite), 0);
    LogCapture log;
    pty.close_master();
    QTRY_COMPARE_WITH_TIMEOUT(errors, 1, 2000);
    // The first wait ends at the first report; this one leaves room for a second, which would be
    // an error.
    QTest::qWait(100);
    QCOMPARE(errors, 1);
    QVERIFY(!uart.uart_is_open());
    const QString prefix = QStringLiteral("串口断开连接或其它错误:%1 : ").arg(pty.path());
    QCOMPARE(LogCapture::lines().filter(prefix).size(), 1);
    // The whole line is compared: after the prefix comes the number of the QSerialPort error and
    // nothing else.
    QCOMPARE(LogCapture::lines().filter(prefix).first(),
             prefix + QString::number(int(QSerialPort::ReadError)));
    const char byte = 0;
    QCOMPARE(uart.uart_write(&byte, 1), -1);
}

void UartTest::destroying_a_closed_uart_logs_both_lines()
{
    PtyPair pty;
    auto uart = std::make_unique<Uart>(pty.path());
    // Installed after the construction, so the list below holds just what the destructor logs: the
    // refused close of a port that is not open, then its own line.
    LogCapture log;
    uart.reset();
    QCOMPARE(LogCapture::lines(),
             (QStringList{"Uart not open! port:" + pty.path(), "Uart Disconstruct! port:" + pty.path()}));
}

// Another process (here: this one through a second open, as ZP4 would) holds the device's
// lock: the open fails, names the holder, and the port stays free for its holder.
void UartTest::a_port_another_program_holds_is_left_to_it()
{
    PtyPair pty;
    LogCapture log;
    // O_NOCTTY keeps the tty from becoming the test's controlling terminal, and O_NONBLOCK keeps
    // the open from waiting for a carrier.
    const int holder = ::open(qPrintable(pty.path()), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(holder >= 0);
    QVERIFY(LockPortExclusive(holder));
    Uart uart(pty.path());
    QCOMPARE(uart.uart_init(&kCfg), 0);
    QCOMPARE(uart.uart_open(QIODevice::ReadWrite), -1);
    QVERIFY(!uart.uart_is_open());
    // The holder is this very process, so the pid to be named is its own.
    const QString held =
        QStringLiteral("Device or resource busy, held by process %1").arg(QCoreApplication::applicationPid());
    QVERIFY(Uart::last_open_failure().text.startsWith(held));
    // busy, not refused: the probe names the holder instead of giving permission advice
    QVERIFY(Uart::last_open_failure().busy);
    QCOMPARE(Uart::last_open_failure().holder_pid, long(QCoreApplication::applicationPid()));
    QVERIFY(LogCapture::has("Uart open error: port:" + pty.path() + ": " + Uart::last_open_failure().text));
    ::close(holder);
    QCOMPARE(uart.uart_open(QIODevice::ReadWrite), 0); // free again once the holder is gone
}

QTEST_GUILESS_MAIN(UartTest)
#include "uart_test.moc"
