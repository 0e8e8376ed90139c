// The upgrade worker end to end: MCU burns over ptys against virtual headsets, each case on
// its own device and worker, all at once (each burn has its real 4 s restart pause).

#include "serial_helpers.h"
#include "test.h"
#include "upgradedev.h"
#include "upgvermanage.h"
#include "workers_fixture.h"

#include <QtTest>

#include <memory>
#include <vector>

namespace
{

constexpr int kNoImage = -1;
constexpr int kImageFolder = -2;  // a folder where the image belongs
constexpr int kImageDevZero = -3; // a link to /dev/zero
constexpr int kA1 = 0xA1, kA2 = 0xA2, kA3 = 0xA3, kA4 = 0xA4;
const QString kMissingPort = QStringLiteral("/dev/hsworkers-no-such-port");

QString image_path(const QString &hd_ver)
{
    return "internal_upg/pkg/SLAVE_HEADSET/" + hd_ver + "/MCU/fw.bin";
}

UpgRequest mcu_request(const QString &hd_ver, bool radio_too)
{
    UpgRequest r;
    r.dev_type = 1;
    r.hd_ver = hd_ver;
    r.mcu_ver = "V1.0";
    r.upg_mcu_ver = "V2.0";
    r.zek_ver = "Z1.0";
    r.upg_zek_ver = radio_too ? "Z2.0" : "Z1.0";
    return r;
}

QList<int> rx_cmds(const VirtualHeadset &dev)
{
    QList<int> cmds;
    for (const QJsonObject &o : dev.recorded("rx"))
        cmds << o.value("cmd").toInt();
    return cmds;
}

// What a worker reported, collected on the test thread through queued connections, as the
// card receives it.
struct Watch {
    QList<int> progress;
    QList<bool> finished;
    QElapsedTimer clock;
    qint64 finished_ms = -1;
};

// The worker itself is the context: reports still queued when it goes die with it.
void watch(UpgradeDev *w, Watch *seen)
{
    QObject *context = w;
    QObject::connect(
        w, &UpgradeDev::signal_upg_progress, context, [seen](int v) { seen->progress << v; },
        Qt::QueuedConnection);
    QObject::connect(
        w, &UpgradeDev::signal_upg_finished, context,
        [seen](bool ok) {
            seen->finished << ok;
            seen->finished_ms = seen->clock.elapsed();
        },
        Qt::QueuedConnection);
}

struct BurnCase {
    const char *name;
    int image_size;
    QStringList device_args;
    bool radio_too;
    bool ok;
    QList<int> head; // first progress values
    QList<int> tail; // last progress values
    int progress_count;
    bool image_delivered;
    QList<int> rx_exact;  // commands the device received, when given
    QList<int> rx_absent; // commands it must not have received
    qint64 min_ms, max_ms;
    const char *refusal = nullptr; // why the image was refused, as the log names it
};

} // namespace

class UpgradeDevTest : public QObject
{
    Q_OBJECT

    UpgradeScratch *scratch = nullptr;

  private slots:
    void initTestCase() { scratch = new UpgradeScratch; }
    void cleanupTestCase() { delete scratch; }

    void mcu_burns()
    {
        const int wrap_size = 300 * 1024 - 7; // 300 blocks: numbers 1..255, 0, 1..44
        // clang-format off
        const std::vector<BurnCase> cases = {
            {"one block", 1024, {}, false, true, {10, 20, 30, 40, 98, 98, 100}, {}, 7, true, {}, {}, 4000, 9000},
            // After the first block 1 of 1025 bytes remain: (1 - 1/1025) * 58 + 40 -> 97.
            {"two blocks, the second padded", 1025, {}, false, true, {10, 20, 30, 40, 97, 98, 98, 100}, {}, 8,
             true, {}, {}, 4000, 9000},
            {"block numbers wrap", wrap_size, {}, false, true, {10, 20, 30, 40}, {98, 98, 100}, 306, true,
             {}, {}, 4000, 20000},
            // The package holds no radio images: the MCU is burnt and the radio module enters
            // its boot mode (51), then the preloader is missing and the run fails.
            {"MCU and radio", 1024, {}, true, false, {5, 10, 15, 20, 49, 49, 50, 51}, {}, 8, true, {}, {}, 9000,
             15000},
            // An image that cannot be sent fails the burn at 0xA2; the log says why, with the path.
            {"empty image", 0, {}, false, false, {10, 20, 30}, {}, 3, false, {kA1, kA1}, {}, 4000, 9000,
             "it is empty"},
            {"image is a folder", kImageFolder, {}, false, false, {10, 20, 30}, {}, 3, false, {kA1, kA1}, {}, 4000,
             9000, "it is a folder"},
            {"image links to /dev/zero", kImageDevZero, {}, false, false, {10, 20, 30}, {}, 3, false, {kA1, kA1}, {},
             4000, 9000, "it is not a regular file"},
            {"no image in the package", kNoImage, {}, false, false, {}, {}, 0, false, {}, {kA1}, 0, 2000},
            // 3000 bytes: after block 1, (1 - 1976/3000) * 58 + 40 -> 59.
            {"block 2 not answered", 3000, {"--upg-no-answer", "A3:2"}, false, false, {10, 20, 30, 40, 59}, {},
             5, false, {}, {kA4}, 4500, 9000},
            {"hang-up at block 2", 3000, {"--upg-hangup-block", "2"}, false, false, {10, 20, 30, 40, 59}, {}, 5,
             false, {}, {kA4}, 4000, 9000},
            // The loader drops a block whose number it does not expect: no answer.
            {"loader expects another block number", 3000, {"--upg-block-skew", "1"}, false, false,
             {10, 20, 30, 40}, {}, 4, false, {}, {kA4}, 4500, 9000},
            // Every packet of the flood stops the session's answer timer: only the
            // exchange's own bound ends the wait.
            {"other packets only", 1024, {"--upg-flood", "A1"}, false, false, {}, {}, 0, false, {}, {kA2},
             UpgradeDev::kExchangeBoundMs - 500, UpgradeDev::kExchangeBoundMs + 4000},
        };
        // clang-format on

        std::vector<std::unique_ptr<VirtualHeadset>> devices;
        std::vector<std::unique_ptr<UpgradeDev>> workers;
        std::vector<std::unique_ptr<Watch>> seen;
        std::vector<QString> image_out;
        QTemporaryDir out_dir;
        for (size_t i = 0; i < cases.size(); ++i) {
            const BurnCase &c = cases[i];
            const QString hd_ver = QString("R%1").arg(i);
            if (c.image_size == kImageFolder)
                QVERIFY(QDir().mkpath(image_path(hd_ver)));
            else if (c.image_size == kImageDevZero)
                QVERIFY(QDir().mkpath(QFileInfo(image_path(hd_ver)).path()) &&
                        QFile::link("/dev/zero", image_path(hd_ver)));
            else if (c.image_size != kNoImage)
                ScratchDir::put_file(image_path(hd_ver), pattern_image(c.image_size));
            image_out.push_back(out_dir.filePath(hd_ver + ".out"));
            devices.push_back(std::make_unique<VirtualHeadset>(c.device_args +
                                                               QStringList{"--upg-image-out", image_out[i]}));
            QVERIFY2(!devices[i]->path().isEmpty(), c.name);
            workers.push_back(std::make_unique<UpgradeDev>(devices[i]->path()));
            seen.push_back(std::make_unique<Watch>());
            watch(workers[i].get(), seen[i].get());
        }
        LogCapture log;
        for (size_t i = 0; i < cases.size(); ++i) {
            seen[i]->clock.start();
            QCOMPARE(workers[i]->Start(mcu_request(QString("R%1").arg(i), cases[i].radio_too)), 0);
        }
        // A second Start during a run is accepted and changes nothing: row 0 still burns
        // its own image, not the one of row 1.
        QCOMPARE(workers[0]->Start(mcu_request("R1", true)), 0);

        QVERIFY(wait_for(
            [&] {
                return std::all_of(seen.begin(), seen.end(),
                                   [](const auto &s) { return !s->finished.isEmpty(); });
            },
            40000));
        QTest::qWait(200); // nothing may follow the result

        for (size_t i = 0; i < cases.size(); ++i) {
            const BurnCase &c = cases[i];
            const Watch &s = *seen[i];
            const QByteArray row = QByteArray(c.name) + ": progress " + QByteArray::number(s.progress.size());
            QCOMPARE(s.finished, QList<bool>{c.ok});
            QVERIFY2(s.progress.size() == c.progress_count, row);
            QVERIFY2(s.progress.mid(0, c.head.size()) == c.head, row);
            QVERIFY2(s.progress.mid(s.progress.size() - c.tail.size()) == c.tail, row);
            QVERIFY2(std::is_sorted(s.progress.begin(), s.progress.end()), row);
            QVERIFY2(s.finished_ms >= c.min_ms && s.finished_ms <= c.max_ms,
                     QByteArray(c.name) + ": finished after " + QByteArray::number(s.finished_ms) + " ms");

            const QString refused = QString("image refused, path =  \".//%1\" \"%2\"")
                                        .arg(image_path(QString("R%1").arg(i)), c.refusal);
            QVERIFY2(LogCapture::count_trace_from("check_image", refused) == (c.refusal != nullptr ? 1 : 0),
                     c.name);

            const QList<int> cmds = rx_cmds(*devices[i]);
            if (!c.rx_exact.isEmpty())
                QVERIFY2(cmds == c.rx_exact, c.name);
            for (int absent : c.rx_absent)
                QVERIFY2(!cmds.contains(absent), c.name);

            QFile out(image_out[i]);
            QCOMPARE(out.exists(), c.image_delivered);
            if (c.device_args.contains("--upg-block-skew"))
                QVERIFY2(devices[i]
                             ->recorded("upg_reject")
                             .value(0)
                             .value("reason")
                             .toString()
                             .startsWith("block number 1, expected 2"),
                         c.name);
            if (!c.image_delivered)
                continue;
            QVERIFY(out.open(QIODevice::ReadOnly));
            QVERIFY2(out.readAll() == pattern_image(c.image_size), c.name);
            QVERIFY2(devices[i]->recorded("upg_reject").isEmpty(), c.name);
            const QList<QJsonObject> blocks = devices[i]->recorded("upg_block");
            QCOMPARE(blocks.size(), (c.image_size + 1023) / 1024);
            for (int b = 0; b < blocks.size(); ++b)
                QCOMPARE(blocks[b].value("number").toInt(), (b + 1) & 0xFF);
            const QJsonObject end = devices[i]->recorded("upg_end").value(0);
            QCOMPARE(end.value("padding").toInt(), (1024 - c.image_size % 1024) % 1024);
            QVERIFY(end.value("padding_ff").toBool());
        }
    }

    void refused_starts()
    {
        bool restarted = false;
        UpgradeDev worker(kMissingPort);
        Watch seen;
        watch(&worker, &seen);
        UpgRequest current = mcu_request("R0", false);
        current.mcu_ver = current.upg_mcu_ver;
        QCOMPARE(worker.Start(current), -1);
        QVERIFY(!worker.isRunning());

        // A port that cannot be opened fails the run at once. Starting again from the
        // result's slot, while the thread may still be on its way out, runs again.
        connect(&worker, &UpgradeDev::signal_upg_finished, &worker, [&] {
            if (!restarted) {
                restarted = true;
                QCOMPARE(worker.Start(mcu_request("R0", false)), 0);
            }
        });
        LogCapture log;
        seen.clock.start();
        QCOMPARE(worker.Start(mcu_request("R0", false)), 0);
        QVERIFY(wait_for([&] { return seen.finished.size() == 2; }, 5000));
        QCOMPARE(seen.finished, (QList<bool>{false, false}));
        QVERIFY(seen.progress.isEmpty());
        QCOMPARE(LogCapture::count_trace_from("mcu_burn", "Can not open Com:"), 2);
    }

    // Destroying a worker ends its run within a second at any moment. Its port and the
    // shared registry and FIFOs stay usable: a worker on another port finishes its burn, and
    // a configuration job then runs on the freed port.
    void destroy_while_running()
    {
        struct Row {
            const char *name;
            int image_size;
            std::function<bool(const QList<int> &)> moment;
        };
        const std::vector<Row> rows = {
            {"in the restart pause", 1024, [](const QList<int> &p) { return p.contains(10); }},
            {"in the transfer", 2000 * 1024,
             [](const QList<int> &p) { return !p.isEmpty() && p.last() > 40 && p.last() < 98; }},
        };
        ScratchDir::put_file(image_path("bystander"), pattern_image(1024));
        VirtualHeadset bystander_dev({});
        UpgradeDev bystander(bystander_dev.path());
        Watch bystander_seen;
        watch(&bystander, &bystander_seen);

        std::vector<std::unique_ptr<VirtualHeadset>> devices;
        std::vector<std::unique_ptr<UpgradeDev>> workers;
        std::vector<std::unique_ptr<Watch>> seen;
        for (size_t i = 0; i < rows.size(); ++i) {
            const QString hd_ver = QString("D%1").arg(i);
            ScratchDir::put_file(image_path(hd_ver), pattern_image(rows[i].image_size));
            devices.push_back(std::make_unique<VirtualHeadset>(QStringList{}));
            workers.push_back(std::make_unique<UpgradeDev>(devices[i]->path()));
            seen.push_back(std::make_unique<Watch>());
            watch(workers[i].get(), seen[i].get());
            QCOMPARE(workers[i]->Start(mcu_request(hd_ver, false)), 0);
        }
        QCOMPARE(bystander.Start(mcu_request("bystander", false)), 0);

        std::vector<qint64> destroy_ms(rows.size(), -1);
        QVERIFY(wait_for(
            [&] {
                for (size_t i = 0; i < rows.size(); ++i) {
                    if (workers[i] && rows[i].moment(seen[i]->progress)) {
                        QElapsedTimer clock;
                        clock.start();
                        workers[i].reset();
                        destroy_ms[i] = clock.elapsed();
                    }
                }
                return std::none_of(workers.begin(), workers.end(), [](const auto &w) { return bool(w); });
            },
            20000));
        for (size_t i = 0; i < rows.size(); ++i)
            QVERIFY2(destroy_ms[i] < 1000,
                     QByteArray(rows[i].name) + ": " + QByteArray::number(destroy_ms[i]));

        QVERIFY(wait_for([&] { return !bystander_seen.finished.isEmpty(); }, 15000));
        QCOMPARE(bystander_seen.finished, QList<bool>{true});
        QCOMPARE(bystander_seen.progress, (QList<int>{10, 20, 30, 40, 98, 98, 100}));

        for (size_t i = 0; i < rows.size(); ++i) {
            // The MCU must have left its restart before it hears the line again.
            QVERIFY(wait_for([&] { return !devices[i]->recorded("upg_loader").isEmpty(); }, 3000));
            Test job;
            QList<bool> finished;
            connect(
                &job, &Test::signal_test_finished, &job, [&](bool ok) { finished << ok; },
                Qt::QueuedConnection);
            job.set_port(devices[i]->path());
            QCOMPARE(job.start_test(Test::kJobConfigureHeadset), 0);
            QVERIFY(wait_for([&] { return !finished.isEmpty(); }, 8000));
            QVERIFY2(finished == QList<bool>{true}, rows[i].name);
        }
    }
};

QTEST_GUILESS_MAIN(UpgradeDevTest)
#include "upgradedev_test.moc"
