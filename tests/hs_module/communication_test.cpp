// Session registry over real ptys against the virtual headset: report records in shared
// FIFOs, time-out and error records, raw mode, deletion from inside a session's own
// message, unknown handles and names; and MyThread.

#include "buffmanage.h"
#include "communication.h"
#include "mythread.h"
#include "serial_helpers.h"
#include "uartsession.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <cstring>

namespace
{

constexpr char kIdentify = char(0xB1);
constexpr int kWaitMs = 5000;

struct Record {
    QByteArray port; // bytes 0..63 up to the terminator
    QByteArray name_field;
    int32_t kind = -1;
    uint8_t cmd = 0;
    int32_t len = -1;
    QByteArray payload;
    int size = 0;
};

int32_t le32(const char *p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(p[i]);
    return static_cast<int32_t>(v);
}

Record parse(const char *buf, int n)
{
    Record r;
    r.size = n;
    if (n < kReportHeaderBytes)
        return r;
    r.name_field = QByteArray(buf, kReportPortNameBytes);
    r.port = QByteArray(buf, static_cast<int>(strnlen(buf, kReportPortNameBytes)));
    r.kind = le32(buf + kReportKindOffset);
    r.cmd = static_cast<uint8_t>(buf[kReportCmdOffset]);
    r.len = le32(buf + kReportLenOffset);
    r.payload = QByteArray(buf + kReportHeaderBytes, n - kReportHeaderBytes);
    return r;
}

// Polls like the workers do: read without waiting, let the thread's events run, sleep.
template <typename ReadFn> Record next_record(ReadFn read)
{
    static char buf[8192];
    QElapsedTimer t;
    t.start();
    while (!t.hasExpired(kWaitMs)) {
        const int n = read(buf, int(sizeof buf));
        if (n != 0)
            return parse(buf, n);
        QCoreApplication::processEvents();
        QThread::msleep(2);
    }
    return Record{};
}

Record next_from(BuffHandle *h)
{
    return next_record([h](char *b, int n) { return Communication::get_instance()->read_fifo(b, n, 0, h); });
}

Record next_of(void *session)
{
    return next_record(
        [session](char *b, int n) { return Communication::get_instance()->read(b, n, 0, session); });
}

QByteArray identify_answer(const char *type)
{
    QByteArray p;
    for (const char *f : {type, "V1.0.0.0", "HW1.0", "V1.0.0.0"})
        p.append(QByteArray(f).leftJustified(16, '\0'));
    return p;
}

} // namespace

class CommunicationTest : public QObject
{
    Q_OBJECT
    Communication *comm = nullptr;

  private slots:
    void init() { comm = Communication::get_instance(); }
    void cleanup()
    {
        Communication::destroy_instance();
        BuffManage::destroy_instance();
    }

    void null_and_unknown_handles()
    {
        LogCapture log;
        int not_a_session = 0;
        char buf[128];
        for (void *handle : {static_cast<void *>(nullptr), static_cast<void *>(&not_a_session)}) {
            QCOMPARE(Communication::write(kIdentify, nullptr, 0, handle, 500), -1);
            QCOMPARE(Communication::write("x", 1, handle, 0), -1);
            QCOMPARE(comm->read(buf, sizeof buf, 0, handle), -1);
            QCOMPARE(comm->set_baudrate(230400, handle), 0);
            comm->set_print(false, handle);
        }
        QCOMPARE(LogCapture::count_trace("communication write bad param"), 4);
        // No sessions at all: deleting anything is silent.
        comm->del_session(&not_a_session);
        comm->del_session(QStringLiteral("pts/none"));
        QVERIFY(!LogCapture::has("test deinit"));
    }

    void init_failure_gives_no_session()
    {
        LogCapture log;
        QCOMPARE(comm->add_session("/nonexistent/ttyX", "FiFo/nonexistent/ttyX", true), nullptr);
        QCOMPARE(LogCapture::count_trace("Communication Session Init failed"), 1);
        QCOMPARE(LogCapture::count_trace("delete"), 1);
    }

    // Two sessions that name one FIFO: one reader sees both sessions' answers in the order
    // they came, each with its port name; each session's own read sees the shared FIFO too.
    void two_sessions_share_one_fifo()
    {
        VirtualHeadset a({"--device-type", "t3947-BS"});
        VirtualHeadset b({"--device-type", "t3947-PU"});
        QVERIFY(!a.path().isEmpty() && !b.path().isEmpty());
        BuffHandle *reader = comm->open_fifo("AllComFiFo");
        void *sa = comm->add_session(a.path(), "AllComFiFo", true);
        void *sb = comm->add_session(b.path(), "AllComFiFo", true);
        QVERIFY(sa && sb && sa != sb);

        const struct {
            void *session;
            QString port;
            const char *type;
        } order[] = {{sa, a.path(), "t3947-BS"}, {sb, b.path(), "t3947-PU"}, {sa, a.path(), "t3947-BS"}};
        for (const auto &step : order) {
            QVERIFY(Communication::write(kIdentify, nullptr, 0, step.session, 2000) > 0);
            const Record r = next_from(reader);
            QCOMPARE(r.port, step.port.toUtf8());
            QCOMPARE(r.kind, int32_t(kReportMessage));
            QCOMPARE(r.cmd, uint8_t(0xB1));
            QCOMPARE(r.len, 64);
            QCOMPARE(r.size, kReportHeaderBytes + 64);
            QCOMPARE(r.payload, identify_answer(step.type));
        }
        QCOMPARE(next_of(sb).port, a.path().toUtf8()); // sb's pair sees the first record of sa
        comm->del_session(sa);
        comm->del_session(sb);
        comm->close_fifo(reader);
    }

    // A silent headset: one time-out record, kind 2, length 0, the port name zero-padded in
    // bytes 0 to 63; then an unplug gives one error record.
    void timeout_then_error_records()
    {
        LogCapture log;
        VirtualHeadset dev({"--fault", "silent"});
        void *s = comm->add_session(dev.path(), "FiFo" + dev.path(), true);
        QVERIFY(s);
        QVERIFY(Communication::write(kIdentify, nullptr, 0, s, 100) > 0);
        Record r = next_of(s);
        QCOMPARE(r.size, kReportHeaderBytes);
        QCOMPARE(r.kind, int32_t(kReportTimeout));
        QCOMPARE(r.len, 0);
        QCOMPARE(r.name_field, dev.path().toUtf8().leftJustified(kReportPortNameBytes, '\0'));
        QVERIFY(LogCapture::has("On Timeout"));

        QCOMPARE(::kill(pid_t(dev.pid()), SIGUSR1), 0);
        r = next_of(s);
        QCOMPARE(r.size, kReportHeaderBytes);
        QCOMPARE(r.kind, int32_t(kReportError));
        QCOMPARE(r.len, 0);
        QCOMPARE(r.port, dev.path().toUtf8());
        QVERIFY(LogCapture::has("On Err"));
        comm->del_session(s);
    }

    // Raw bytes go out unframed and the answer block comes back whole with command 0.
    void raw_mode_records_the_block()
    {
        VirtualHeadset dev({});
        void *s = comm->add_session(dev.path(), "FIFO_" + dev.path(), true);
        QVERIFY(s);
        const QByteArray identify = QByteArray::fromHex("bbddb10000d7");
        QCOMPARE(Communication::write(identify.constData(), identify.size(), s, 0), identify.size());
        QByteArray got;
        while (got.size() < 70) {
            const Record r = next_of(s);
            QCOMPARE(r.kind, int32_t(kReportMessage));
            QCOMPARE(r.cmd, uint8_t(0));
            QCOMPARE(r.len, r.payload.size());
            got += r.payload;
        }
        QCOMPARE(got.left(5), QByteArray::fromHex("aaddb14000"));
        QCOMPARE(got.mid(5, 64), identify_answer("t3947-PU"));
        comm->del_session(s);
    }

    void print_flag_and_baud_rate()
    {
        LogCapture log;
        VirtualHeadset dev({});
        void *s = comm->add_session(dev.path(), "FIFO_" + dev.path(), true);
        QVERIFY(s);
        QCOMPARE(comm->set_baudrate(230400, s), 1);
        QCOMPARE(comm->set_baudrate(115200, s), 1);
        comm->set_print(false, s);
        QVERIFY(Communication::write(kIdentify, nullptr, 0, s, 2000) > 0);
        QCOMPARE(next_of(s).cmd, uint8_t(0xB1));
        QVERIFY(!LogCapture::has("On Msg"));
        comm->set_print(true, s);
        QVERIFY(Communication::write(kIdentify, nullptr, 0, s, 2000) > 0);
        QCOMPARE(next_of(s).cmd, uint8_t(0xB1));
        QCOMPARE(LogCapture::count("On Msg"), 1);
        comm->del_session(s);
    }

    // Deleting a session while it dispatches its own message: the deletion waits for the end
    // of the block; the record of that message is still delivered.
    void delete_inside_own_message()
    {
        LogCapture log;
        VirtualHeadset dev({});
        VirtualHeadset other({});
        BuffHandle *reader = comm->open_fifo("AllComFiFo");
        void *s = comm->add_session(dev.path(), "AllComFiFo", true);
        void *keep = comm->add_session(other.path(), "AllComFiFo", true);
        QVERIFY(s && keep);
        QPointer<UartSession> session = static_cast<UartSession *>(s);
        bool deleted_in_dispatch = false;
        QObject::connect(session.data(), &UartSession::uartsession_signal_on_msg,
                         [&](char, char *, int, void *who) {
                             comm->del_session(who);
                             deleted_in_dispatch = !session.isNull(); // still alive during its own dispatch
                         });
        QVERIFY(Communication::write(kIdentify, nullptr, 0, s, 2000) > 0);
        const Record r = next_from(reader);
        QCOMPARE(r.port, dev.path().toUtf8());
        QVERIFY(deleted_in_dispatch);
        QVERIFY(LogCapture::has("delete later"));
        QTRY_VERIFY(session.isNull());
        QVERIFY(LogCapture::has("deleted this"));
        QVERIFY(LogCapture::has(QString::asprintf("Session:%p deleted,%d", s, 1)));

        // The session is gone from the registry; other sessions are still there.
        QCOMPARE(Communication::write(kIdentify, nullptr, 0, s, 500), -1);
        comm->del_session(s);
        QCOMPARE(LogCapture::count("test deinit"), 1);
        comm->del_session(QStringLiteral("pts/none"));
        QCOMPARE(LogCapture::count("test deinit"), 2);
        comm->del_session(other.path()); // by port name
        QVERIFY(LogCapture::has(QString::asprintf("Session:%p deleted,%d", keep, 0)));
        // Both deletions, by handle and by port name, name del_session in their trace line.
        QCOMPARE(LogCapture::count_trace_from("del_session", "delete"), 2);
        comm->close_fifo(reader);
    }

    void add_session_through_the_signal()
    {
        VirtualHeadset dev({});
        bool ok = false;
        void *s = nullptr;
        emit comm->signal_add_session(dev.path(), "FIFO_" + dev.path(), true, ok, s);
        QVERIFY(ok);
        QVERIFY(s);
        QVERIFY(Communication::write(kIdentify, nullptr, 0, s, 2000) > 0);
        QCOMPARE(next_of(s).cmd, uint8_t(0xB1));
        comm->del_session(s);
    }

    void mythread_runs_the_function_once()
    {
        struct Arg {
            QAtomicInt calls;
            Qt::HANDLE thread = nullptr;
        } arg;
        auto *t = new MyThread(
            [](void *p) {
                auto *a = static_cast<Arg *>(p);
                a->thread = QThread::currentThreadId();
                QThread::msleep(20);
                a->calls.fetchAndAddOrdered(1);
            },
            &arg);
        delete t; // waits for the function
        QCOMPARE(arg.calls.loadAcquire(), 1);
        QVERIFY(arg.thread != QThread::currentThreadId());
    }
};

QTEST_GUILESS_MAIN(CommunicationTest)
#include "communication_test.moc"
