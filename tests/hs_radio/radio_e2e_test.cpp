// The upgrade worker with the radio module end to end: every case runs on its own virtual
// headset over a pty, all at once, so the real waits (2 s boot entry, 3000 and 5000 polling
// passes) overlap.

#include "communication.h"
#include "serial_helpers.h"
#include "spihex_writer.h"
#include "upgradedev.h"
#include "upgvermanage.h"
#include "workers_fixture.h"

#include <QMap>
#include <QThread>
#include <QtTest>

#include <memory>
#include <mutex>
#include <vector>

namespace
{

constexpr int kFlashBytes = 0x200000; // the virtual module's flash
constexpr int kPrimVersionReq = 13, kPrimWriteConfig = 15, kPrimEraseReq = 21, kPrimCrcReq = 19,
              kPrimProprietaryReq = 31;

// Log lines by the thread that wrote them: each worker logs from its own thread.
class ThreadLog
{
  public:
    ThreadLog() { previous = qInstallMessageHandler(&ThreadLog::handler); }
    ~ThreadLog() { qInstallMessageHandler(previous); }
    static QStringList of(QThread *t)
    {
        std::lock_guard<std::mutex> lock(mutex());
        return lines().value(t);
    }
    // Trace lines whose message is `text`.
    static bool has_trace(QThread *t, const QString &text)
    {
        for (const QString &l : of(t))
            if (l.startsWith("[ ") && l.endsWith("] \n " + text))
                return true;
        return false;
    }

  private:
    // std::mutex, so that the thread sanitizer sees the ordering it gives.
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    static QMap<QThread *, QStringList> &lines()
    {
        static QMap<QThread *, QStringList> l;
        return l;
    }
    static void handler(QtMsgType, const QMessageLogContext &, const QString &msg)
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines()[QThread::currentThread()].append(msg);
    }
    QtMessageHandler previous = nullptr;
};

struct Watch {
    QList<int> progress;
    QList<bool> finished;
};

void watch(UpgradeDev *w, Watch *seen)
{
    QObject::connect(
        w, &UpgradeDev::signal_upg_progress, w, [seen](int v) { seen->progress << v; }, Qt::QueuedConnection);
    QObject::connect(
        w, &UpgradeDev::signal_upg_finished, w, [seen](bool ok) { seen->finished << ok; },
        Qt::QueuedConnection);
}

SpihexImage two_region_image()
{
    SpihexImage im;
    im.runs[0x0000] = pattern_bytes(0x2345, 1);
    im.runs[0x2400] = pattern_bytes(0x100, 2); // a gap of 0xBB bytes inside a chunk
    im.runs[0x30000] = pattern_bytes(0x1001, 3);
    return im;
}

struct RadioCase {
    const char *name;
    bool role_change;   // MCU and radio, else the radio module alone
    QStringList device; // virtual headset options
    SpihexImage image;
    bool flash_loader = true;
    bool ok = false;
    QStringList messages;         // trace lines the worker must have logged
    int max_lo = -1, max_hi = -1; // range of the highest progress value (-1: none emitted)
    int end_baud = 0;             // rate the final 0xA4 came at (0: not answered by the module's MCU)
};

QString folder(int dev_type, const QString &hd)
{
    return QString("internal_upg/pkg/%1/%2/").arg(dev_type == 0 ? "MASTER_HEADSET" : "SLAVE_HEADSET", hd);
}

} // namespace

class RadioE2eTest : public QObject
{
    Q_OBJECT

    UpgradeScratch *scratch = nullptr;

  private slots:
    void initTestCase() { scratch = new UpgradeScratch; }
    void cleanupTestCase() { delete scratch; }

    void upgrades()
    {
        ThreadLog log;
        SpihexImage eleven;
        for (uint32_t seg = 0; seg < 11; ++seg)
            eleven.runs[seg * 0x20000] = pattern_bytes(0x40, int(seg));
        const QString split_all = "ANY:split,times=0,pieces=2,ms=30";
        // clang-format off
        std::vector<RadioCase> cases = {
            {"slave headset changed to master", true, {}, two_region_image(), true, true, {}, 100, 100, 230400},
            // Every confirmation reaches the tool in two reads.
            {"split confirmations", false, {"--zek-mail-fault", split_all}, two_region_image(), true, true, {}, 100,
             100, 230400},
            {"only an end record", false, {}, SpihexImage{}, true, true, {}, 100, 100, 230400},
            {"boot entry unanswered", false, {"--upg-no-answer", "A1:1"}, two_region_image(), true, false,
             {"enter_bootmode failed"}, -1, -1, 0},
            {"no radio module on the line", false, {"--zek-fault", "no-module"}, two_region_image(), true, false,
             {"download_preloader failed"}, 51, 51, 19200},
            {"boot ROM check byte wrong", false, {"--zek-fault", "bad-chk"}, two_region_image(), true, false,
             {"download_preloader failed"}, 51, 51, 19200},
            {"preloader ignores 0x01", false, {"--zek-fault", "no-sync"}, two_region_image(), true, false,
             {"change_baudrate failed"}, 55, 55, 19200},
            {"preloader ignores 0x03", false, {"--zek-fault", "no-03"}, two_region_image(), true, false,
             {"change_baudrate failed"}, 55, 55, 230400},
            {"flash loader check byte wrong", false, {"--zek-fault", "pre-bad-chk"}, two_region_image(), true, false,
             {"download_flashloader failed"}, 58, 58, 230400},
            {"flash loader file missing", false, {}, two_region_image(), false, false,
             {"flash loader file not exists!", "download_flashloader failed"}, 58, 58, 230400},
            {"version mail unanswered", false, {"--zek-mail-fault", "READ_SW_VERSION_REQ:silent"}, two_region_image(),
             true, false, {"wait_zek_cfm : TimeOut", "wait_zek_cfm err", "check_flash_loader failed"}, 60, 60, 230400},
            {"configuration confirmation with a bad CRC-16", false, {"--zek-mail-fault", "WRITE_CONFIG_REQ:crc"},
             two_region_image(), true, false, {"wait_zek_cfm : TimeOut", "check_flash_loader failed"}, 60, 60,
             230400},
            {"program confirmation to an erase", false, {"--zek-mail-fault", "FLASH_ERASE_REQ:wrong-prim"},
             two_region_image(), true, false, {"wait_zek_cfm unpack err", "upgrade_zek_erase_sectors failed"}, 75, 75,
             230400},
            {"eleven regions", false, {}, eleven, true, false, {"upgrade_zek_erase_sectors failed"}, 65, 75, 230400},
            {"program status failure", false, {"--zek-mail-fault", "PROG_FLASH_REQ:status,after=1"},
             two_region_image(), true, false, {"program_firmware failed"}, 75, 94, 230400},
            {"CRC of a region differs", false, {"--zek-mail-fault", "CALC_CRC32_REQ:data,after=1"},
             two_region_image(), true, false, {"verify_firmware_flash failed"}, 95, 95, 230400},
            {"CRC confirmation missing", false, {"--zek-mail-fault", "CALC_CRC32_REQ:silent"}, two_region_image(), true,
             false, {"wait_zek_cfm : TimeOut", "verify_firmware_flash failed"}, 95, 95, 230400},
        };
        // clang-format on

        QTemporaryDir out;
        const QByteArray mcu_image = pattern_image(3000);
        std::vector<std::unique_ptr<VirtualHeadset>> devices;
        std::vector<std::unique_ptr<UpgradeDev>> workers;
        std::vector<std::unique_ptr<Watch>> seen;
        for (size_t i = 0; i < cases.size(); ++i) {
            const RadioCase &c = cases[i];
            const QString hd = QString("Z%1").arg(i);
            const int type = c.role_change ? 0 : 1;
            ScratchDir::put_file(folder(type, hd) + "MCU/fw.bin", mcu_image);
            ScratchDir::put_file(folder(type, hd) + "ZEK/radio.spihex", c.image.text());
            ScratchDir::put_file(folder(type, hd) + "ZEK/pre_loader.bin", pattern_image(1749));
            if (c.flash_loader)
                ScratchDir::put_file(folder(type, hd) + "ZEK/flash_loader.bin", pattern_image(6944).mid(7));
            devices.push_back(std::make_unique<VirtualHeadset>(
                c.device + QStringList{"--zek-flash-out", out.filePath(hd + ".flash"), "--upg-image-out",
                                       out.filePath(hd + ".mcu"), "--upg-restart", "0.5"}));
            QVERIFY2(!devices[i]->path().isEmpty(), c.name);
            workers.push_back(std::make_unique<UpgradeDev>(devices[i]->path()));
            seen.push_back(std::make_unique<Watch>());
            watch(workers[i].get(), seen[i].get());
        }
        for (size_t i = 0; i < cases.size(); ++i) {
            UpgRequest r;
            r.hd_ver = QString("Z%1").arg(i);
            if (cases[i].role_change) {
                r.dev_type = 0;
                r.mcu_ver = r.zek_ver = "V0.0.0.0";
            } else {
                r.dev_type = 1;
                r.mcu_ver = "PU1";
                r.zek_ver = "PZ1";
            }
            r.upg_mcu_ver = r.dev_type == 0 ? "BS1" : "PU1";
            r.upg_zek_ver = r.dev_type == 0 ? "BZ1" : "PZ2";
            QCOMPARE(workers[i]->Start(r), 0);
        }
        QVERIFY(wait_for(
            [&] {
                return std::all_of(seen.begin(), seen.end(),
                                   [](const auto &s) { return !s->finished.isEmpty(); });
            },
            60000));
        QTest::qWait(100);

        for (size_t i = 0; i < cases.size(); ++i) {
            const RadioCase &c = cases[i];
            const Watch &s = *seen[i];
            const VirtualHeadset &dev = *devices[i];
            QThread *thread = workers[i].get();
            const QByteArray row = c.name;
            QVERIFY2(s.finished == QList<bool>{c.ok}, row);
            for (const QString &m : c.messages)
                QVERIFY2(ThreadLog::has_trace(thread, m), row + ": no line " + m.toUtf8());
            QVERIFY2(std::is_sorted(s.progress.begin(), s.progress.end()), row);
            const int top = s.progress.isEmpty() ? -1 : s.progress.last();
            QVERIFY2(top >= c.max_lo && top <= c.max_hi, row + ": progress up to " + QByteArray::number(top));
            if (!s.progress.isEmpty() && !c.role_change)
                QVERIFY2(s.progress.first() == 51, row);

            // The final 0xA4 is always sent, at the last rate: the MCU takes the line back from
            // the radio module and answers it, or it reaches the MCU that never let it go.
            const QList<QJsonObject> end = dev.recorded("zek_end");
            if (c.end_baud != 0) {
                QVERIFY2(end.size() == 1, row);
                QVERIFY2(end[0].value("baud").toInt() == c.end_baud, row);
            } else {
                const QList<QJsonObject> rx = dev.recorded("rx");
                QVERIFY2(end.isEmpty(), row);
                QVERIFY2(!rx.isEmpty() && rx.last().value("cmd").toInt() == UpgradeDev::kCmdUpgEnd, row);
            }
            if (c.ok) {
                QFile flash(QDir(out.path()).filePath(QString("Z%1.flash").arg(i)));
                QVERIFY2(flash.open(QIODevice::ReadOnly), row);
                QVERIFY2(flash.readAll() == c.image.flash(0, kFlashBytes), row);
            }
        }

        // The traffic dump is off while the 2 KiB program mails go out, and on again for the
        // CRC requests (14 bytes) and the final 0xA4.
        const QStringList lines = ThreadLog::of(workers[0].get());
        QVERIFY(!lines.contains("Uart Write Success: size = 2060"));
        QVERIFY(lines.contains("Uart Write Success: size = 14"));

        // The role change: MCU burn to 50, the radio module from 51 to 100.
        const Watch &change = *seen[0];
        QCOMPARE(change.progress.mid(0, 4), (QList<int>{5, 10, 15, 20}));
        const int at50 = change.progress.indexOf(50);
        QVERIFY(at50 > 0);
        QCOMPARE(change.progress.mid(at50, 6), (QList<int>{50, 51, 55, 58, 60, 65}));
        for (int v : {75, 95, 100})
            QVERIFY(change.progress.contains(v));
        // The boot ROM got the preloader's length low byte first, the preloader the flash
        // loader's length high byte first and the baud code of 230400 (9).
        const QList<QJsonObject> soh = devices[0]->recorded("zek_boot_soh");
        QVERIFY(!soh.isEmpty());
        QCOMPARE(soh[0].value("len").toInt(), 1749);
        const QList<QJsonObject> baud = devices[0]->recorded("zek_pre_baud");
        QVERIFY(!baud.isEmpty());
        QCOMPARE(baud[0].value("code").toInt(), 9);
        const QList<QJsonObject> loader = devices[0]->recorded("zek_pre_image");
        QVERIFY(!loader.isEmpty());
        QCOMPARE(loader[0].value("len").toInt(), 6937);
        QFile mcu(out.filePath("Z0.mcu"));
        QVERIFY(mcu.open(QIODevice::ReadOnly));
        QCOMPARE(mcu.readAll(), mcu_image);
        // One erase per 4 KiB of each region, with EraseCommand 0x0030, and one CRC per region.
        QList<int> erased;
        QList<int> crc_ranges;
        int config_seen = 0;
        QList<int> prims;
        for (const QJsonObject &o : devices[0]->recorded("zek_rx")) {
            const int prim = o.value("prim").toInt();
            prims << prim;
            if (prim == kPrimEraseReq) {
                erased << o.value("addr").toInt();
                QCOMPARE(o.value("command").toInt(), 0x30);
            } else if (prim == kPrimCrcReq) {
                crc_ranges << o.value("addr").toInt() << o.value("len").toInt();
            } else if (prim == kPrimWriteConfig) {
                ++config_seen;
                QCOMPARE(o.value("config").toInt(), 3);
                QCOMPARE(qint64(o.value("offset").toDouble()), qint64(0x60000000));
                QCOMPARE(o.value("first").toInt(-1), 0);
                QCOMPARE(o.value("second").toInt(-1), 0);
            } else if (prim == kPrimProprietaryReq) {
                QCOMPARE(o.value("request_id").toInt(-1), 0);
            }
        }
        QCOMPARE(config_seen, 1);
        // The flash loader's start-up mails, in their order, before anything else.
        QCOMPARE(prims.mid(0, 3), (QList<int>{kPrimVersionReq, kPrimWriteConfig, kPrimProprietaryReq}));
        QCOMPARE(erased, (QList<int>{0x0000, 0x1000, 0x2000, 0x30000, 0x31000}));
        QCOMPARE(crc_ranges, (QList<int>{0, 0x2800, 0x30000, 0x1002}));
        // An image with only the end record erases and checks nothing.
        for (const QJsonObject &o : devices[2]->recorded("zek_rx"))
            QVERIFY(o.value("prim").toInt() != kPrimEraseReq && o.value("prim").toInt() != kPrimCrcReq);
        // Eleven regions are refused before the first erase.
        for (const QJsonObject &o : devices[13]->recorded("zek_rx"))
            QVERIFY(o.value("prim").toInt() != kPrimEraseReq);
    }

    // A card closed while the worker waits for the boot ROM: the worker stops at its next
    // polling pass and lets go of the port.
    void destroyed_while_waiting_for_the_module()
    {
        const QString hd = "ZD";
        ScratchDir::put_file(folder(1, hd) + "ZEK/radio.spihex", two_region_image().text());
        ScratchDir::put_file(folder(1, hd) + "ZEK/pre_loader.bin", pattern_image(1749));
        VirtualHeadset dev({"--zek-fault", "no-module"});
        QVERIFY(!dev.path().isEmpty());
        auto worker = std::make_unique<UpgradeDev>(dev.path());
        Watch seen;
        watch(worker.get(), &seen);
        UpgRequest r;
        r.dev_type = 1;
        r.hd_ver = hd;
        r.mcu_ver = r.upg_mcu_ver = "PU1";
        r.zek_ver = "PZ1";
        r.upg_zek_ver = "PZ2";
        QCOMPARE(worker->Start(r), 0);
        QVERIFY(wait_for([&] { return seen.progress.contains(51); }, 10000));
        QElapsedTimer clock;
        clock.start();
        worker.reset();
        QVERIFY2(clock.elapsed() < 1000, QByteArray::number(clock.elapsed()));
        void *again = Communication::get_instance()->add_session(dev.path(), "FiFoagain", true);
        QVERIFY(again != nullptr);
        Communication::get_instance()->del_session(again);
    }
};

QTEST_GUILESS_MAIN(RadioE2eTest)
#include "radio_e2e_test.moc"
