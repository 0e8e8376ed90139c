// UartSession over real ptys: against the virtual headset for the identify exchange and its
// faults, against a scripted pty master where the exact byte blocks matter.

#include "serial_helpers.h"
#include "uartsession.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <memory>
#include <vector>

namespace
{

// Tests UartSession from the bytes on the line up to its signals. Reports connects to a session
// and gathers its messages, time-outs and errors, and the tests wait on those counts while the
// event loop runs. VirtualHeadset answers like a device and can be told to misbehave; PtyPair
// leaves the exact blocks to the test. A session must be initialised before it writes, and the
// last argument of a write is the time in milliseconds after which a missing answer is reported, 0
// for no report.
struct Msg {
    // Kept as 0 to 255. Where char is signed, 0xB1 arrives as -79, so watch() goes through
    // unsigned char to get 177 back.
    int cmd;
    QByteArray payload;
};

// Everything a session reported, copied out during the emission.
struct Reports {
    std::vector<Msg> msgs;
    int timeouts = 0;
    int errors = 0;

    // The handlers hold the addresses of this object and of the session, so a Reports must not be
    // moved or copied elsewhere while it watches. Each handler also checks that the signal names
    // the session it came from.
    void watch(UartSession &s)
    {
        QObject::connect(&s, &UartSession::uartsession_signal_on_msg,
                         [this, &s](char cmd, char *p, int len, void *who) {
                             QCOMPARE(who, static_cast<void *>(&s));
                             msgs.push_back({static_cast<unsigned char>(cmd), QByteArray(p, len)});
                         });
        QObject::connect(&s, &UartSession::uartsession_signal_ask_timeout, [this, &s](void *who) {
            QCOMPARE(who, static_cast<void *>(&s));
            ++timeouts;
        });
        QObject::connect(&s, &UartSession::uartsession_signal_on_err, [this, &s](void *who) {
            QCOMPARE(who, static_cast<void *>(&s));
            ++errors;
        });
    }
};

// The identify payload is a row of 16-byte fields padded with NUL: field 1 is bytes 16 to 31, up
// to the first NUL. A field without a NUL comes back with all its 16 bytes, and one past the end
// comes back empty.
QByteArray field(const QByteArray &payload, int index)
{
    return payload.mid(index * 16, 16).split('\0').first();
}

} // namespace

class UartSessionTest : public QObject
{
    Q_OBJECT
  private slots:
    void identify_round_trip();
    void faults_of_the_headset_data();
    void faults_of_the_headset();
    void timeout_fires_once_and_zero_arms_nothing();
    void unplug_reports_error_then_writes_fail();
    void two_frames_in_one_block_and_one_frame_in_two();
    void raw_mode_and_back();
    void lengths_a_frame_cannot_carry();
    void init_and_deinit_refusals();
    void deletion_requested_inside_a_message();
    void deferred_deletion_in_a_thread_without_event_loop();
};

void UartSessionTest::identify_round_trip()
{
    VirtualHeadset dev(
        {"--device-type", "t3947-BS", "--mcu-ver", "M2.3", "--hw-ver", "H7", "--zek-ver", "Z9"});
    QVERIFY(!dev.path().isEmpty());
    UartSession session(dev.path(), true);
    Reports r;
    r.watch(session);
    QCOMPARE(session.session_init(&kCfg), 0);
    QCOMPARE(session.session_port_name(), dev.path());

    // A frame without payload has 6 bytes; the return value counts the whole frame, not the
    // payload.
    QCOMPARE(session.session_write(char(0xB1), nullptr, 0, 500), 6);
    QTRY_COMPARE_WITH_TIMEOUT(r.msgs.size(), size_t(1), 3000);
    QCOMPARE(r.msgs[0].cmd, 0xB1);
    QCOMPARE(r.msgs[0].payload.size(), 64);
    QCOMPARE(field(r.msgs[0].payload, 0), QByteArray("t3947-BS"));
    QCOMPARE(field(r.msgs[0].payload, 1), QByteArray("M2.3"));
    QCOMPARE(field(r.msgs[0].payload, 2), QByteArray("H7"));
    QCOMPARE(field(r.msgs[0].payload, 3), QByteArray("Z9"));

    // the answer stopped the timer: no time-out follows
    QTest::qWait(600);
    // 600 ms is longer than the 500 ms given to the write, so a timer left running would have
    // fired by now.
    QCOMPARE(r.timeouts, 0);
    // The headset's own record of what it received: one intact frame, at the line speed the
    // session had set.
    const auto rx = dev.recorded("rx");
    QCOMPARE(rx.size(), 1);
    QCOMPARE(rx[0].value("cmd").toInt(), 0xB1);
    QCOMPARE(rx[0].value("ok").toBool(), true);
    QCOMPARE(rx[0].value("baud").toInt(), 115200);
}

void UartSessionTest::faults_of_the_headset_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("first_msgs");
    QTest::addColumn<int>("bad_frames");
    // A lower bound, because pieces written one after another may be read together: five pieces
    // need to show up as just two or more blocks.
    QTest::addColumn<int>("min_blocks");
    // Long for the split answer, which has to beat the timer, and short for the corrupted one,
    // where the test waits for the time-out.
    QTest::addColumn<int>("timeout_ms");
    // an answer written in five pieces still gives one message (and stops the timer)
    QTest::newRow("split") << "split=5" << 1 << 0 << 2 << 2000;
    // a corrupted answer gives no message and one bad-frame line, so the time-out follows;
    // the next answer is good
    QTest::newRow("corrupt-check") << "corrupt-check" << 0 << 1 << 1 << 300;
}

void UartSessionTest::faults_of_the_headset()
{
    QFETCH(QString, fault);
    QFETCH(int, first_msgs);
    QFETCH(int, bad_frames);
    QFETCH(int, min_blocks);
    QFETCH(int, timeout_ms);
    VirtualHeadset dev({"--fault", fault});
    UartSession session(dev.path(), true);
    Reports r;
    r.watch(session);
    QCOMPARE(session.session_init(&kCfg), 0);
    LogCapture log;

    QCOMPARE(session.session_write(char(0xB1), nullptr, 0, timeout_ms), 6);
    // one report ends the exchange: the message, or the time-out after the bad frame
    QTRY_COMPARE_WITH_TIMEOUT(int(r.msgs.size()) + r.timeouts, 1, 5000);
    QCOMPARE(int(r.msgs.size()), first_msgs);
    QCOMPARE(LogCapture::count_trace(QStringLiteral("错误的MXP包")), bad_frames);
    QVERIFY(LogCapture::lines().filter(QRegularExpression("^Uart Ready Read: size = ")).size() >= min_blocks);

    // Sent with time-out 0, so the time-out count can no longer change and the last check still
    // speaks about the first exchange.
    QCOMPARE(session.session_write(char(0xB1), nullptr, 0, 0), 6);
    QTRY_COMPARE_WITH_TIMEOUT(int(r.msgs.size()), first_msgs + 1, 3000);
    QCOMPARE(r.msgs.back().cmd, 0xB1);
    QCOMPARE(field(r.msgs.back().payload, 0), QByteArray("t3947-PU"));
    // Either a message or a time-out ended the first exchange: 0 time-outs for the split answer, 1
    // for the corrupted one.
    QCOMPARE(r.timeouts, 1 - first_msgs);
}

void UartSessionTest::timeout_fires_once_and_zero_arms_nothing()
{
    VirtualHeadset dev({"--fault", "silent"});
    UartSession session(dev.path(), true);
    Reports r;
    r.watch(session);
    QCOMPARE(session.session_init(&kCfg), 0);
    LogCapture log;

    QCOMPARE(session.session_write(char(0xB1), nullptr, 0, 100), 6);
    QTRY_COMPARE_WITH_TIMEOUT(r.timeouts, 1, 2000);
    // A repeating timer would fire again at 200, 300 and 400 ms after the write.
    QTest::qWait(350); // three more intervals
    QCOMPARE(r.timeouts, 1);
    QCOMPARE(LogCapture::count_trace(QStringLiteral("串口超时")), 1);

    QCOMPARE(session.session_write(char(0xF1), nullptr, 0, 0), 6);
    // Both frames did reach the headset, so the quiet that follows is not due to a write that got
    // lost.
    QTRY_COMPARE_WITH_TIMEOUT(dev.recorded("rx").size(), 2, 2000);
    QTest::qWait(300);
    QCOMPARE(r.timeouts, 1);
    QVERIFY(r.msgs.empty());
}

void UartSessionTest::unplug_reports_error_then_writes_fail()
{
    VirtualHeadset dev({});
    UartSession session(dev.path(), true);
    Reports r;
    r.watch(session);
    QCOMPARE(session.session_init(&kCfg), 0);
    LogCapture log;
    QCOMPARE(::kill(pid_t(dev.pid()), SIGUSR1), 0); // the headset drops its line
    QTRY_COMPARE_WITH_TIMEOUT(r.errors, 1, 3000);
    QTest::qWait(100);
    QCOMPARE(r.errors, 1);
    QCOMPARE(LogCapture::count_trace(QStringLiteral("UartSession On Err")), 1);

    // Fails at once, without waiting for the 500 ms, and logs one line.
    QCOMPARE(session.session_write(char(0xB1), nullptr, 0, 500), -1);
    QCOMPARE(LogCapture::count_trace(QStringLiteral("write err")), 1);
}

void UartSessionTest::two_frames_in_one_block_and_one_frame_in_two()
{
    PtyPair pty;
    UartSession session(pty.path(), true);
    Reports r;
    r.watch(session);
    QCOMPARE(session.session_init(&kCfg), 0);
    LogCapture log;

    // 7 + 6 = 13 bytes in a single write. The payload is one NUL byte, so its length is given
    // explicitly; as a C string it would be empty.
    pty.write(device_frame(char(0xA1), QByteArray("\x00", 1)) + device_frame(char(0xA2), ""));
    QTRY_COMPARE_WITH_TIMEOUT(r.msgs.size(), size_t(2), 2000);
    QCOMPARE(LogCapture::count("Uart Ready Read: size = 13"), 1); // one block, two frames
    QCOMPARE(r.msgs[0].cmd, 0xA1);
    QCOMPARE(r.msgs[0].payload, QByteArray("\x00", 1));
    QCOMPARE(r.msgs[1].cmd, 0xA2);
    QCOMPARE(r.msgs[1].payload, QByteArray());

    const QByteArray frame = device_frame(char(0xA3), "abcdef");
    // Four bytes are fewer than the six of even an empty frame, so no message may come of them
    // yet.
    pty.write(frame.left(4));
    // The second part is held back until the first has been read. Written at once, both could
    // arrive as one block and the joining of parts would go untested.
    QTRY_VERIFY_WITH_TIMEOUT(LogCapture::has("Uart Ready Read: size = 4"), 2000);
    QCOMPARE(r.msgs.size(), size_t(2));
    pty.write(frame.mid(4));
    QTRY_COMPARE_WITH_TIMEOUT(r.msgs.size(), size_t(3), 2000);
    QCOMPARE(r.msgs[2].cmd, 0xA3);
    QCOMPARE(r.msgs[2].payload, QByteArray("abcdef"));
}

void UartSessionTest::raw_mode_and_back()
{
    PtyPair pty;
    UartSession session(pty.path(), true);
    Reports r;
    r.watch(session);
    QCOMPARE(session.session_init(&kCfg), 0);

    // No framing in raw mode: two bytes given, two bytes on the line, and 2 returned. The call
    // also changes how incoming bytes are treated.
    QCOMPARE(session.session_write_raw("\x02\x55", 2, 0), 2);
    QByteArray seen;
    QTRY_COMPARE_WITH_TIMEOUT(seen += pty.read(10), QByteArray("\x02\x55"), 2000);
    // in raw mode even a valid MXP frame is passed on whole, as command 0
    const QByteArray frame = device_frame(char(0xB1), "xy");
    pty.write(frame);
    QTRY_COMPARE_WITH_TIMEOUT(r.msgs.size(), size_t(1), 2000);
    QCOMPARE(r.msgs[0].cmd, 0);
    QCOMPARE(r.msgs[0].payload, frame);

    // a packet write switches back to MXP framing
    QCOMPARE(session.session_write(char(0xB1), nullptr, 0, 0), 6);
    seen.clear();
    // bb dd opens the frame, b1 is the command, 00 00 the length, and d7 the XOR of the bytes
    // before it.
    QTRY_COMPARE_WITH_TIMEOUT(seen += pty.read(10), hex_bytes("bbddb10000d7"), 2000);
    pty.write(frame);
    // The same bytes as above, now taken apart: command 0xB1 with "xy" instead of the whole frame
    // as command 0.
    QTRY_COMPARE_WITH_TIMEOUT(r.msgs.size(), size_t(2), 2000);
    QCOMPARE(r.msgs[1].cmd, 0xB1);
    QCOMPARE(r.msgs[1].payload, QByteArray("xy"));
}

void UartSessionTest::lengths_a_frame_cannot_carry()
{
    PtyPair pty;
    UartSession session(pty.path(), true);
    QCOMPARE(session.session_init(&kCfg), 0);
    // Turns the hex dump off, which for the largest frame would put more than 65000 bytes into the
    // log.
    session.session_set_print(false);
    QVERIFY(!session.session_get_print());
    LogCapture log;
    // Larger than the longest length tried, 0x10004 or 65540, so no length in the loop reaches
    // past the buffer.
    const std::vector<char> big(70000, 0x11);
    // 0xFFFF is refused by the packer; longer ones are refused rather than cut to 16 bits
    for (int len : {0xFFFF, 0x10000 + 4, -1}) {
        // Cut to 16 bits, 0x10004 would become 4 and a short, wrong frame would go out and look
        // like a success.
        QCOMPARE(session.session_write(0x01, big.data(), len, 500), -1);
    }
    QCOMPARE(LogCapture::count_trace(QStringLiteral("write err")), 3);
    // a payload length without a payload
    QCOMPARE(session.session_write(0x01, nullptr, 3, 500), -1);
    QCOMPARE(session.session_write_raw(nullptr, 3, 500), -1);
    QCOMPARE(LogCapture::count_trace(QStringLiteral("write err")), 5);
    // Lets queued output leave before the read, so that an empty result shows the five refused
    // writes sent nothing.
    QCoreApplication::processEvents();
    QCOMPARE(pty.read(50), QByteArray());

    // the largest frame goes out whole
    QCOMPARE(session.session_write(0x01, big.data(), kMxpMaxPayload, 0), kMxpMaxFrame);
    QByteArray seen;
    // The frame is too long to arrive in one piece, so each pass adds what has come in until the
    // size is right.
    QTRY_COMPARE_WITH_TIMEOUT((seen += pty.read(20)).size(), kMxpMaxFrame, 5000);
    // The length field holds 0xFFFE with the low byte first, fe ff: one less than the 0xFFFF
    // refused above.
    QCOMPARE(seen.left(5), hex_bytes("bbdd01feff"));
}

void UartSessionTest::init_and_deinit_refusals()
{
    PtyPair pty;
    // Outlives the inner block, so that the line logged by the session's destructor is still
    // counted.
    LogCapture log;
    {
        UartSession session(pty.path(), true);
        QCOMPARE(session.session_init(&kCfg), 0);
        QCOMPARE(session.session_init(&kCfg), -1);
        QCOMPARE(LogCapture::count_trace(QStringLiteral("Already Inited")), 1);
        session.session_deinit();
        // the Uart refuses a second uart_init, so a deinited session stays down
        QCOMPARE(session.session_init(&kCfg), -1);
        QVERIFY(LogCapture::has("uart init failed!  already inited!!"));
        QCOMPARE(LogCapture::count_trace(QStringLiteral("Init err!")), 1);
        // The failed init left the session down, so this deinit has nothing to undo and just logs.
        session.session_deinit();
        QCOMPARE(LogCapture::count_trace(QStringLiteral("Not Inited")), 1);
    }
    // the destructor deinits once more
    QCOMPARE(LogCapture::count_trace(QStringLiteral("Not Inited")), 2);

    UartSession absent(QStringLiteral("/dev/nonexistent-tty"), true);
    // Unlike Uart's init, the session's init also opens the port, so a missing device fails here
    // already.
    QCOMPARE(absent.session_init(&kCfg), -1);
    QVERIFY(LogCapture::has("Uart Open failed! port:/dev/nonexistent-tty"));
}

void UartSessionTest::deletion_requested_inside_a_message()
{
    PtyPair pty;
    auto *session = new UartSession(pty.path(), true);
    // Turns null when the session is destroyed, which lets the test see the deletion without
    // touching the object.
    QPointer<UartSession> alive(session);
    std::vector<int> cmds;
    bool busy_inside = false;
    connect(session, &UartSession::uartsession_signal_on_msg, [&](char cmd, char *, int, void *who) {
        cmds.push_back(static_cast<unsigned char>(cmd));
        auto *s = static_cast<UartSession *>(who);
        // Busy while a message is being handled; the check after session_init() shows the state
        // outside of one.
        busy_inside = s->session_is_busy();
        s->session_delete_later();
    });
    QCOMPARE(session->session_init(&kCfg), 0);
    QVERIFY(!session->session_is_busy());
    LogCapture log;
    // Both frames go out in one write, so the second is already waiting when the first handler
    // asks for the deletion. The handler then asks a second time, which must do no harm.
    pty.write(device_frame(0x01, "") + device_frame(0x02, ""));
    QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), 2000);
    QVERIFY(busy_inside);
    // the rest of the block was still dispatched before the session went
    QCOMPARE(cmds, (std::vector<int>{1, 2}));
    QVERIFY(LogCapture::has("deleted this"));
}

// The workers poll: they process their thread's events between sleeps and never run an event
// loop. The deferred deletion must still happen there.
void UartSessionTest::deferred_deletion_in_a_thread_without_event_loop()
{
    PtyPair pty;
    // Atomic because the worker and the test thread both use them without a lock.
    std::atomic<bool> ready{false};
    std::atomic<bool> deleted{false};
    std::atomic<int> msgs{0};
    std::unique_ptr<QThread> worker(QThread::create([&] {
        // Created inside the worker, so the session belongs to that thread and its events are
        // handled by the polling loop below.
        auto *session = new UartSession(pty.path(), true);
        QPointer<UartSession> alive(session);
        connect(session, &UartSession::uartsession_signal_on_msg, [&](char, char *, int, void *who) {
            ++msgs;
            static_cast<UartSession *>(who)->session_delete_later();
        });
        // ready stays false after a failed init, and the test thread's wait for it then fails.
        if (session->session_init(&kCfg) != 0)
            return;
        ready = true;
        QElapsedTimer t;
        t.start();
        // Qt leaves a plain deleteLater() in a thread without an event loop until the thread
        // finishes. That would be too late here: the loop would run its 3 seconds and deleted
        // would stay false.
        while (!alive.isNull() && t.elapsed() < 3000) {
            QCoreApplication::processEvents();
            QThread::msleep(5);
        }
        deleted = alive.isNull();
        // Clears up a session that was not deleted in time; otherwise the pointer is null and this
        // does nothing.
        delete alive.data();
    }));
    worker->start();
    // The frame may be written only after the port is open, since bytes waiting before an open are
    // discarded.
    QTRY_VERIFY_WITH_TIMEOUT(ready, 3000);
    pty.write(device_frame(0x01, ""));
    // Waits longer than the worker's 3 seconds, so the worker has ended before the results are
    // read and the variables it refers to go away.
    QVERIFY(worker->wait(5000));
    QCOMPARE(msgs.load(), 1);
    QVERIFY(deleted);
}

QTEST_GUILESS_MAIN(UartSessionTest)
#include "uartsession_test.moc"
