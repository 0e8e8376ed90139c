// The MXP request/answer helper over a real pty, with the test playing the device on the pty
// master: which record ends the wait, what it returns and which cause a failure carries.

#include "buffmanage.h"
#include "communication.h"
#include "mxpexchange.h"
#include "serial_helpers.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

#include <atomic>

namespace
{

constexpr uint8_t kCmd = 0xA2;

// What the device does once the request went out, after `after_ms`.
struct Step {
    int after_ms;
    enum { Answer, HangUp } what;
    char cmd = 0;
    QByteArray payload;
};

} // namespace

Q_DECLARE_METATYPE(MxpEnd)
Q_DECLARE_METATYPE(FailureCause::Kind)
Q_DECLARE_METATYPE(QList<Step>)

class MxpExchangeTest : public QObject
{
    Q_OBJECT

  private slots:
    void cleanup()
    {
        Communication::destroy_instance();
        BuffManage::destroy_instance();
    }
    void exchange_ends_by_the_right_record_data();
    void exchange_ends_by_the_right_record();
    void nothing_is_sent_after_a_stop();
    void a_packet_that_cannot_be_written();
};

void MxpExchangeTest::exchange_ends_by_the_right_record_data()
{
    QTest::addColumn<QList<Step>>("device");
    QTest::addColumn<int>("answer_timeout_ms");
    QTest::addColumn<MxpEnd>("end");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<FailureCause::Kind>("cause");
    const QByteArray status("\x00\x07", 2);
    QTest::newRow("answer of the command") << QList<Step>{{20, Step::Answer, char(kCmd), status}} << 1000
                                           << MxpEnd::Answered << status << FailureCause::kNone;
    // another command's answer is passed over, the one of the command is taken
    QTest::newRow("other command first")
        << QList<Step>{{20, Step::Answer, char(0xB1), "t3947-PU"}, {60, Step::Answer, char(kCmd), "ok"}}
        << 1000 << MxpEnd::Answered << QByteArray("ok") << FailureCause::kNone;
    QTest::newRow("answer without payload") << QList<Step>{{20, Step::Answer, char(kCmd), {}}} << 1000
                                            << MxpEnd::Answered << QByteArray() << FailureCause::kNone;
    // the session's answer timer ends a silent wait
    QTest::newRow("silent device") << QList<Step>{} << 200 << MxpEnd::NoAnswer << QByteArray()
                                   << FailureCause::kNoAnswer;
    // another command's answer stops the session's timer: only the wait's own bound ends it
    QTest::newRow("only other answers") << QList<Step>{{20, Step::Answer, char(0xB1), "x"}} << 200
                                        << MxpEnd::Expired << QByteArray() << FailureCause::kNoAnswer;
    // no session timer at all (the command client's way): the bound ends it too
    QTest::newRow("no session timer")
        << QList<Step>{} << 0 << MxpEnd::Expired << QByteArray() << FailureCause::kNoAnswer;
    QTest::newRow("unplugged while waiting")
        << QList<Step>{{50, Step::HangUp, 0, {}}} << 1000 << MxpEnd::PortError << QByteArray()
        << FailureCause::kPortFailed;
}

void MxpExchangeTest::exchange_ends_by_the_right_record()
{
    QFETCH(QList<Step>, device);
    QFETCH(int, answer_timeout_ms);
    QFETCH(MxpEnd, end);
    QFETCH(QByteArray, answer);
    QFETCH(FailureCause::Kind, cause);
    constexpr int kBoundMs = 1500;
    PtyPair pty;
    Communication *comm = Communication::get_instance();
    void *session = comm->add_session(pty.path(), "FiFo" + pty.path(), true);
    QVERIFY(session);
    for (const Step &step : device) {
        QTimer::singleShot(step.after_ms, [&pty, step] {
            if (step.what == Step::HangUp)
                pty.close_master();
            else
                pty.write(device_frame(step.cmd, step.payload));
        });
    }
    const char payload[3] = {0x34, 0x00, 0x7F};
    const MxpRequest req{session,           pty.path(),        kCmd, payload, sizeof payload,
                         answer_timeout_ms, "0xA2 (file info)"};
    QElapsedTimer clock;
    clock.start();
    ReportPoll poll;
    poll.read = session_report_reader(session, 0);
    poll.record_size = 100;
    poll.idle_sleep_ms = 1;
    poll.expired = [&clock] { return clock.hasExpired(kBoundMs); };
    const MxpOutcome out = mxp_request(req, poll, answer_to(kCmd));

    QCOMPARE(out.end, end);
    QCOMPARE(out.answer, answer);
    QCOMPARE(out.from, pty.path());
    QCOMPARE(out.cause.kind, cause);
    if (cause == FailureCause::kNoAnswer)
        QCOMPARE(out.cause.args, QStringList{"0xA2 (file info)"});
    if (cause == FailureCause::kPortFailed)
        QCOMPARE(out.cause.args, QStringList{pty.path()});
    // the session's timer, not the bound, ends a silent wait where one is armed
    if (end == MxpEnd::NoAnswer)
        QVERIFY2(clock.elapsed() < kBoundMs, qPrintable(QString::number(clock.elapsed())));
    if (end != MxpEnd::PortError)
        QCOMPARE(pty.read(),
                 QByteArray::fromHex("bbdda2030034007f") + char(0xBB ^ 0xDD ^ 0xA2 ^ 0x03 ^ 0x34 ^ 0x7F));
    comm->del_session(session);
}

void MxpExchangeTest::nothing_is_sent_after_a_stop()
{
    PtyPair pty;
    void *session = Communication::get_instance()->add_session(pty.path(), "FiFo" + pty.path(), true);
    QVERIFY(session);
    std::atomic<bool> stop{true};
    const MxpRequest req{session, pty.path(), kCmd, nullptr, 0, 1000, QString()};
    ReportPoll poll;
    poll.read = session_report_reader(session, 0);
    poll.record_size = 100;
    poll.stop = &stop;
    const MxpOutcome out = mxp_request(req, poll, answer_to(kCmd));
    QCOMPARE(out.end, MxpEnd::Stopped);
    QVERIFY(!out.cause.is_set()); // a stop is nobody's failure
    QCOMPARE(pty.read(), QByteArray());
    Communication::get_instance()->del_session(session);
}

void MxpExchangeTest::a_packet_that_cannot_be_written()
{
    // a session the registry no longer knows (deleted under a stopped worker)
    const MxpRequest req{nullptr, "/dev/gone", kCmd, nullptr, 0, 0, QString()};
    ReportPoll poll;
    poll.read = [](char *, int) { return 0; };
    poll.record_size = 100;
    const MxpOutcome out = mxp_request(req, poll, answer_to(kCmd));
    QCOMPARE(out.end, MxpEnd::SendFailed);
    QCOMPARE(out.cause.kind, FailureCause::kPortFailed);
    QCOMPARE(out.cause.args, QStringList{"/dev/gone"});
}

QTEST_GUILESS_MAIN(MxpExchangeTest)
#include "mxpexchange_test.moc"
