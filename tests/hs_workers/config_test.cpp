// The headset configuration end to end: the test worker and its command client over ptys
// against virtual headsets.

#include "serial_helpers.h"
#include "test.h"
#include "uartcmd.h"
#include "workers_fixture.h"

#include <QtTest>

#include <cstring>
#include <memory>
#include <vector>

namespace
{

const QString kMissingPort = QStringLiteral("/dev/hsworkers-no-such-port");
// Gives the payload bytes 01 and ff: the flag 1, and the low 8 bits of 1FF.
const QByteArray kSettings = "[Config]\nZEKNvsDefaultFlag=1\nCountryCodeChose=EU\n[CountryCode]\nEU=1FF\n";
const QStringList kConfigured = {"run true", "progress 50", "run false", "finished true"};
// A refused job still reports its end, but without the progress step, and the run state goes off
// before the result arrives.
const QStringList kRefused = {"run true", "run false", "finished false"};

// Every signal of a job in the order the card receives them.
struct Watch {
    QStringList signals_seen;
    QElapsedTimer clock;
    // Stays -1 until the result arrives, and also when the test never started the clock.
    qint64 finished_ms = -1;
    bool finished = false;
    bool done() const { return finished; }
};

// The worker itself is the context: reports still queued when it goes die with it.
void watch(Test *t, Watch *seen)
{
    QObject *context = t;
    // Queued delivery runs the lambdas on the thread the worker object lives in, one after another
    // in the order of the signals, so the list needs no lock. Nothing arrives unless that thread
    // processes events.
    QObject::connect(
        t, &Test::signal_run_statu_changed, context,
        [seen](bool on) { seen->signals_seen << (on ? "run true" : "run false"); }, Qt::QueuedConnection);
    QObject::connect(
        t, &Test::signal_test_progress, context,
        [seen](int v) { seen->signals_seen << QString("progress %1").arg(v); }, Qt::QueuedConnection);
    QObject::connect(
        t, &Test::signal_test_finished, context,
        [seen](bool ok) {
            seen->signals_seen << (ok ? "finished true" : "finished false");
            // Some tests watch a job without timing it; elapsed() means nothing on a clock that
            // was never started.
            seen->finished_ms = seen->clock.isValid() ? seen->clock.elapsed() : -1;
            seen->finished = true;
        },
        Qt::QueuedConnection);
}

QStringList e2_payloads(const VirtualHeadset &dev)
{
    QStringList out;
    for (const QJsonObject &o : dev.recorded("config_e2"))
        out << o.value("payload").toString();
    return out;
}

// Four hex digits and 24 zeros make 28 digits, a payload of 14 bytes of which only the first two
// carry settings.
QString payload_hex(const char *first_two)
{
    return QString(first_two) + QString(24, '0');
}

} // namespace

class ConfigTest : public QObject
{
    Q_OBJECT

    ScratchDir *scratch = nullptr;

  private slots:
    void initTestCase() { scratch = new ScratchDir; }
    void cleanupTestCase() { delete scratch; }

    // Every row has its own headset and worker and all run at once, so the test takes about as
    // long as its slowest row instead of the sum of them.
    void configure_headset()
    {
        struct Row {
            const char *name;
            QStringList device_args;
            bool missing_port;
            QStringList expected;
            int f1_count;
            // The lower bound proves that a wait really took place, the upper one that a refusal
            // did not sit out a time-out.
            qint64 min_ms, max_ms;
        };
        // clang-format off
        const std::vector<Row> rows = {
            // 0xF1 is followed by its 1000 ms wait.
            {"configured", {}, false, kConfigured, 1, 1000, 3000},
            {"another packet before the answer", {"--e2-other-first"}, false, kConfigured, 1, 1000, 3000},
            {"no answer", {"--e2-silent"}, false, kRefused, 0, 4500, 7000},
            {"status byte 1", {"--e2-status", "1"}, false, kRefused, 0, 0, 2000},
            // An answer without its status byte confirms nothing.
            {"answer without payload", {"--e2-answer-len", "0"}, false, kRefused, 0, 0, 2000},
            {"port missing", {}, true, kRefused, 0, 0, 1000},
        };
        // clang-format on
        ScratchDir::set_settings(kSettings);
        std::vector<std::unique_ptr<VirtualHeadset>> devices;
        std::vector<std::unique_ptr<Test>> jobs;
        std::vector<std::unique_ptr<Watch>> seen;
        for (const Row &r : rows) {
            devices.push_back(std::make_unique<VirtualHeadset>(r.device_args));
            jobs.push_back(std::make_unique<Test>());
            seen.push_back(std::make_unique<Watch>());
            // Connected before the start, so the first signal is not missed.
            watch(jobs.back().get(), seen.back().get());
            // The row without a port still gets a headset, which lets the checks below confirm
            // that nothing was sent to it.
            jobs.back()->set_port(r.missing_port ? kMissingPort : devices.back()->path());
        }
        for (size_t i = 0; i < rows.size(); ++i) {
            seen[i]->clock.start();
            QCOMPARE(jobs[i]->start_test(Test::kJobConfigureHeadset), 0);
        }
        // A second start while the first job runs is refused; the first runs unchanged.
        QCOMPARE(jobs[0]->start_test(Test::kJobConfigureHeadset), -1);

        QVERIFY(wait_for(
            [&] { return std::all_of(seen.begin(), seen.end(), [](auto &s) { return s->done(); }); }, 10000));
        // Leaves time for a signal that wrongly follows the result; it would then make the exact
        // comparison below fail.
        QTest::qWait(100);
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row &r = rows[i];
            QVERIFY2(seen[i]->signals_seen == r.expected,
                     qPrintable(QString("%1: %2").arg(r.name, seen[i]->signals_seen.join(", "))));
            QVERIFY2(seen[i]->finished_ms >= r.min_ms && seen[i]->finished_ms <= r.max_ms,
                     qPrintable(QString("%1: %2 ms").arg(r.name).arg(seen[i]->finished_ms)));
            // 0xF1 goes out only after 0xE2 has been confirmed, so each refused row expects none.
            QCOMPARE(devices[i]->recorded("config_f1").size(), r.f1_count);
            // One entry means the command was sent once: a missing or bad answer does not lead to
            // a second try.
            const QStringList expected_e2 = r.missing_port ? QStringList() : QStringList{payload_hex("01ff")};
            QVERIFY2(e2_payloads(*devices[i]) == expected_e2, r.name);
        }
    }

    // The first two payload bytes come from the settings: the flag in decimal, the chosen
    // country code in hexadecimal, low 8 bits each; anything unreadable gives 0.
    void payload_from_settings_data()
    {
        // clang-format off
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("payload");
        QTest::newRow("no settings file") << QByteArray() << payload_hex("0000");
        // 300 is 0x12C, whose low byte is 2c; 1FF keeps ff.
        QTest::newRow("low bytes of 300 and 1FF")
            << QByteArray("[Config]\nZEKNvsDefaultFlag=300\nCountryCodeChose=EU\n[CountryCode]\nEU=1FF\n")
            << payload_hex("2cff");
        // Neither "one" as a decimal nor "zz" as a hexadecimal number can be read, so both bytes
        // are 0.
        QTest::newRow("not numbers")
            << QByteArray("[Config]\nZEKNvsDefaultFlag=one\nCountryCodeChose=EU\n[CountryCode]\nEU=zz\n")
            << payload_hex("0000");
        // The chosen US has no entry under CountryCode, so only the second byte falls to 0; the
        // flag 2 stays.
        QTest::newRow("chosen entry missing")
            << QByteArray("[Config]\nZEKNvsDefaultFlag=2\nCountryCodeChose=US\n[CountryCode]\nEU=1F\n")
            << payload_hex("0200");
        // clang-format on
    }

    void payload_from_settings()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, payload);
        ScratchDir::set_settings(ini);
        VirtualHeadset dev({});
        Test job;
        Watch seen;
        watch(&job, &seen);
        job.set_port(dev.path());
        QCOMPARE(job.start_test(Test::kJobConfigureHeadset), 0);
        QVERIFY(wait_for([&] { return seen.done(); }, 8000));
        // Settings that cannot be read do not fail the job: it runs to the end with zeros in the
        // payload.
        QCOMPARE(seen.signals_seen, kConfigured);
        QCOMPARE(e2_payloads(dev), QStringList{payload});
    }

    void send_cmd_results_data()
    {
        // clang-format off
        QTest::addColumn<QStringList>("device_args");
        QTest::addColumn<bool>("missing_port");
        QTest::addColumn<int>("cmd");
        QTest::addColumn<int>("buffer_size");
        QTest::addColumn<int>("timeout_ms");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("min_ms");
        QTest::addColumn<int>("max_ms");
        // The result is the number of bytes stored, so 12 answer bytes are cut to the 10 that fit.
        QTest::newRow("12 answer bytes into a 10-byte buffer")
            << QStringList() << false << 0xE2 << 10 << 5000 << 10 << 0 << 2000;
        QTest::newRow("3 answer bytes")
            << QStringList{"--e2-answer-len", "3"} << false << 0xE2 << 10 << 5000 << 3 << 0 << 2000;
        // A size of 0 makes the test pass a null buffer. The call still succeeds, with 0 bytes
        // stored.
        QTest::newRow("no answer buffer") << QStringList() << false << 0xE2 << 0 << 5000 << 0 << 0 << 2000;
        // Time-out 0: nothing is awaited, the client gives the device 1000 ms.
        QTest::newRow("time-out 0") << QStringList() << false << 0xF1 << 10 << 0 << 0 << 950 << 2000;
        // -1 sets a port that cannot be opened apart from a call that merely stored nothing, and
        // it comes without sitting out the time-out of 5000 ms.
        QTest::newRow("port missing") << QStringList() << true << 0xE2 << 10 << 5000 << -1 << 0 << 500;
        // clang-format on
    }

    void send_cmd_results()
    {
        QFETCH(QStringList, device_args);
        QFETCH(bool, missing_port);
        QFETCH(int, cmd);
        QFETCH(int, buffer_size);
        QFETCH(int, timeout_ms);
        QFETCH(int, result);
        QFETCH(int, min_ms);
        QFETCH(int, max_ms);
        VirtualHeadset dev(device_args);
        UartCmd client;
        client.set_com(missing_port ? kMissingPort : dev.path(), true);
        const char payload[Test::kCountryCodePayloadSize] = {1, 2};
        char answer[16];
        // The fill value makes a write visible. The array is larger than the largest buffer size
        // given, 10, so the byte just behind the buffer can be checked.
        std::memset(answer, 0x55, sizeof answer);
        QElapsedTimer clock;
        clock.start();
        // Only 0xE2 carries a payload here; 0xF1 goes out with a null pointer and length 0.
        const int n = client.send_cmd(static_cast<uint8_t>(cmd), cmd == 0xE2 ? payload : nullptr,
                                      cmd == 0xE2 ? int(sizeof payload) : 0, buffer_size ? answer : nullptr,
                                      buffer_size, timeout_ms);
        const qint64 ms = clock.elapsed();
        QCOMPARE(n, result);
        QVERIFY2(ms >= min_ms && ms <= max_ms, qPrintable(QString::number(ms)));
        // Nothing is written past the buffer given.
        QCOMPARE(answer[buffer_size], char(0x55));
        // The first answer byte is the status, 0 for success. With a result of 0 or -1 the fill
        // value is still there, so it is not looked at.
        if (n > 0)
            QCOMPARE(answer[0], char(0));
    }

    // Destroying a worker while it waits for an answer ends the job within a second and
    // leaves the port free: the next job on it configures the headset.
    void destroy_while_waiting()
    {
        ScratchDir::set_settings(kSettings);
        // The answer comes 3 s late, far more than the second allowed for the destruction, so a
        // worker that sat out the wait would fail the test.
        VirtualHeadset dev({"--fault", "delay=3000"});
        auto job = std::make_unique<Test>();
        job->set_port(dev.path());
        QCOMPARE(job->start_test(Test::kJobConfigureHeadset), 0);
        // Once the headset has recorded the command, the worker is past opening and sending and is
        // waiting for the answer.
        QVERIFY(wait_for([&] { return !dev.recorded("config_e2").isEmpty(); }, 3000));
        QElapsedTimer clock;
        clock.start();
        job.reset();
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));

        Test next;
        Watch seen;
        watch(&next, &seen);
        next.set_port(dev.path());
        QCOMPARE(next.start_test(Test::kJobConfigureHeadset), 0);
        // The headset still has its delay, so this job needs more than the 3 s before it can
        // finish.
        QVERIFY(wait_for([&] { return seen.done(); }, 8000));
        QCOMPARE(seen.signals_seen, kConfigured);
    }
};

// No widgets are used, so a core application is enough and the test runs without a display.
QTEST_GUILESS_MAIN(ConfigTest)
#include "config_test.moc"
