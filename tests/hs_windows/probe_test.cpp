// The port probe against virtual headsets on ptys.

#include "devcarddialog.h"
#include "hs_fixture.h"
#include "settingmanage.h"
#include "uartprobe.h"
#include "uimanage.h"
#include "upgvermanage.h"

#include <QtTest>

#include <algorithm>
#include <mutex>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace
{

constexpr int kPassMs = 15000;

// A pty whose far end never answers: a port with nothing behind it.
class SilentPort
{
  public:
    SilentPort()
    {
        fd = posix_openpt(O_RDWR | O_NOCTTY);
        if (fd >= 0 && grantpt(fd) == 0 && unlockpt(fd) == 0)
            name = QString::fromLocal8Bit(ptsname(fd));
    }
    ~SilentPort()
    {
        if (fd >= 0)
            ::close(fd);
    }
    QString path() const { return name; }

  private:
    int fd = -1;
    QString name;
};

// What the probe reported: every find signal with the device list at that moment.
struct Finds {
    QList<QList<DevInfo>> passes;
    int not_found = 0;
    std::mutex mutex;
    Finds()
    {
        UartProbe *probe = UartProbe::get_instance();
        // Direct: runs in the probe thread while the list is that pass's list.
        a = QObject::connect(
            probe, &UartProbe::signal_find_dev, probe,
            [this, probe] {
                std::lock_guard<std::mutex> lock(mutex);
                passes.append(probe->dev_list_copy());
            },
            Qt::DirectConnection);
        b = QObject::connect(
            probe, &UartProbe::signal_not_find_dev, probe,
            [this] {
                std::lock_guard<std::mutex> lock(mutex);
                ++not_found;
            },
            Qt::DirectConnection);
    }
    ~Finds()
    {
        QObject::disconnect(a);
        QObject::disconnect(b);
    }
    int finds()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return passes.size();
    }
    int misses()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return not_found;
    }
    QMetaObject::Connection a, b;
};

void set_ports(const QStringList &paths)
{
    qputenv("T3947_EXTRA_PORTS", paths.join(':').toLocal8Bit());
}

// Stop returns at once; a test waits for the loop's end before its headsets go, or the loop's
// last pass may open a pty number that another test's device has taken since (ctest runs
// tests side by side).
void stop_probe()
{
    UartProbe::get_instance()->Stop();
    QVERIFY(wait_until([] { return !UartProbe::get_instance()->loop_running(); }, kPassMs));
}

QString text(const char *field, int size)
{
    return dev_info_text(field, size);
}

} // namespace

class ProbeTest : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void two_headsets_in_one_pass();
    void identify_answers_data();
    void identify_answers();
    void silent_port_probed_four_passes();
    void port_name_too_long_to_report_is_skipped();
    void port_with_card_is_skipped();
    void lost_report_does_not_hold_stop();
    void history_limits_and_forgets();
    void start_and_stop_twice();

  private:
    std::unique_ptr<ScratchWorkdir> work;
};

void ProbeTest::initTestCase()
{
    work.reset(new ScratchWorkdir("[Config]\nLanguage=0\n"));
    UiManage::get_instance(); // the card manager lives in this (the GUI) thread
}

void ProbeTest::cleanupTestCase()
{
    UartProbe::destroy_instance();
    UiManage::destroy_instance();
    UpgVerManage::destroy_instance();
    SettingManage::destroy_instance();
    work.reset();
}

void ProbeTest::cleanup()
{
    // The next test starts with the loop of this one gone.
    stop_probe();
    set_ports({});
}

void ProbeTest::two_headsets_in_one_pass()
{
    VirtualHeadset bs(
        {"--device-type", "t3947-BS", "--mcu-ver", "BS-M1", "--hw-ver", "HWA", "--zek-ver", "Z1"});
    VirtualHeadset pu(
        {"--device-type", "t3947-PU", "--mcu-ver", "PU-M1", "--hw-ver", "HWB", "--zek-ver", "Z2"});
    QVERIFY(bs.ok() && pu.ok());
    set_ports({bs.path(), pu.path()});
    Finds finds;
    UartProbe::get_instance()->Start();
    QVERIFY(wait_until([&] { return finds.finds() >= 1; }, kPassMs));
    stop_probe();
    const QList<DevInfo> devs = finds.passes.first();
    QCOMPARE(devs.size(), 2);
    QMap<QString, DevInfo> by_port;
    for (const DevInfo &d : devs)
        by_port[text(d.port_name, 64)] = d;
    QVERIFY(by_port.contains(bs.path()) && by_port.contains(pu.path()));
    const DevInfo &m = by_port[bs.path()];
    QCOMPARE(text(m.dev_type, 16), QString("t3947-BS"));
    QCOMPARE(text(m.mcu_ver, 16), QString("BS-M1"));
    QCOMPARE(text(m.hd_ver, 16), QString("HWA"));
    QCOMPARE(text(m.zek_ver, 16), QString("Z1"));
    QCOMPARE(int(m.dev_type_code), 0);
    QCOMPARE(int(by_port[pu.path()].dev_type_code), 1);
}

void ProbeTest::identify_answers_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("code"); // -1: not listed
    QTest::addColumn<QString>("mcu");
    QTest::addColumn<QString>("hd");
    QTest::newRow("role not set") << "t3947-XX" << 64 << 2 << "M1"
                                  << "HW9";
    // containment, not equality
    QTest::newRow("type inside other text") << "a-t3947-PU-b" << 64 << 1 << "M1"
                                            << "HW9";
    // 20 bytes: the type and four bytes of the MCU version, nothing after
    QTest::newRow("short answer") << "t3947-BS" << 20 << 0 << "M1"
                                  << "";
    QTest::newRow("unknown type") << "t3947-ZZ" << 64 << -1 << ""
                                  << "";
}

void ProbeTest::identify_answers()
{
    QFETCH(QString, type);
    QFETCH(int, length);
    QFETCH(int, code);
    QFETCH(QString, mcu);
    QFETCH(QString, hd);
    VirtualHeadset headset({"--device-type", type, "--mcu-ver", "M1", "--hw-ver", "HW9", "--zek-ver", "Z9",
                            "--identify-len", QString::number(length)});
    QVERIFY(headset.ok());
    set_ports({headset.path()});
    LogCapture log;
    Finds finds;
    UartProbe::get_instance()->Start();
    QVERIFY(wait_until([&] { return finds.finds() + finds.misses() >= 1; }, kPassMs));
    stop_probe();
    if (code < 0) {
        QCOMPARE(finds.finds(), 0);
        QVERIFY(log.count("Unknown Dev Type") >= 1);
        return;
    }
    QVERIFY(finds.finds() >= 1);
    QCOMPARE(finds.passes.first().size(), 1);
    const DevInfo d = finds.passes.first().first();
    QCOMPARE(int(d.dev_type_code), code);
    QCOMPARE(text(d.mcu_ver, 16), mcu);
    QCOMPARE(text(d.hd_ver, 16), hd);
    QCOMPARE(text(d.zek_ver, 16).isEmpty(), hd.isEmpty());
}

void ProbeTest::silent_port_probed_four_passes()
{
    SilentPort port;
    QVERIFY(!port.path().isEmpty());
    set_ports({port.path()});
    LogCapture log;
    Finds finds;
    const QString timeout_line = port.path() + " TimeOut";
    UartProbe::get_instance()->Start();
    QVERIFY(wait_until([&] { return log.count(timeout_line) >= 4; }, kPassMs));
    // two more passes that must leave the port alone
    const int seen = finds.misses();
    QVERIFY(wait_until([&] { return finds.misses() >= seen + 2; }, kPassMs));
    stop_probe();
    QCOMPARE(log.count(timeout_line), 4);
    QCOMPARE(log.count("Find Com:" + port.path()), 4);
}

// The report record holds 63 bytes of a port name: a longer name is named in the log as the
// cause and skipped, beside a headset whose short name is found as always.
void ProbeTest::port_name_too_long_to_report_is_skipped()
{
    VirtualHeadset pu({"--device-type", "t3947-PU"});
    QVERIFY(pu.ok());
    QTemporaryDir dir;
    const QString folder = dir.filePath(QString(std::max(1, 64 - int(dir.path().size()) - 2), 'd'));
    QVERIFY(QDir().mkpath(folder));
    const QString fits = dir.filePath("p");
    const QString too_long = folder + "/p";
    QVERIFY(too_long.toUtf8().size() >= 64);
    QVERIFY(QFile::link(pu.path(), too_long) && QFile::link(pu.path(), fits));
    set_ports({too_long});
    LogCapture log;
    Finds finds;
    UartProbe::get_instance()->Start();
    const QString cause = too_long + ": port name too long to report";
    QVERIFY(wait_until([&] { return log.count(cause) >= 1 && finds.misses() >= 3; }, kPassMs));
    set_ports({too_long, fits});
    QVERIFY(wait_until([&] { return finds.finds() >= 1; }, kPassMs));
    stop_probe();
    QCOMPARE(log.count(cause), 1); // once while it stays listed
    QCOMPARE(log.count("Find Com:" + too_long), 0);
    QCOMPARE(log.count("stale report dropped"), 0);
    QCOMPARE(log.count(" no report"), 0);
    QCOMPARE(text(finds.passes.first().first().port_name, 64), fits);
}

void ProbeTest::port_with_card_is_skipped()
{
    VirtualHeadset headset({"--device-type", "t3947-PU"});
    QVERIFY(headset.ok());
    DevInfo dev = {};
    qstrncpy(dev.port_name, headset.path().toUtf8().constData(), sizeof(dev.port_name));
    qstrncpy(dev.dev_type, "t3947-PU", sizeof(dev.dev_type));
    dev.dev_type_code = 1;
    QCOMPARE(UiManage::get_instance()->add_card(dev), 0);
    // another port is still probed in the same passes
    VirtualHeadset other({"--device-type", "t3947-BS"});
    QVERIFY(other.ok());

    set_ports({headset.path(), other.path()});
    LogCapture log;
    Finds finds;
    UartProbe::get_instance()->Start();
    QVERIFY(wait_until([&] { return finds.finds() >= 1; }, kPassMs));
    stop_probe();
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (qobject_cast<DevCardDialog *>(w))
            w->close();
    }
    QVERIFY(UiManage::get_instance()->is_list_empty());
    QVERIFY(log.count("Find Com:" + headset.path()) >= 1);
    QVERIFY(log.count("Ui Already exists!") >= 1);
    QCOMPARE(finds.passes.first().size(), 1);
    QCOMPARE(text(finds.passes.first().first().port_name, 64), other.path());
    for (const QByteArray &frame : headset.received())
        QVERIFY2(!frame.contains("\"event\": \"rx\""), frame.constData());
}

void ProbeTest::lost_report_does_not_hold_stop()
{
    // An answer too large for the probe's record buffer is dropped on the way: its report
    // never arrives. The collecting step gives up after its bound instead of waiting.
    VirtualHeadset headset({"--device-type", "t3947-PU", "--identify-len", "2000"});
    QVERIFY(headset.ok());
    set_ports({headset.path()});
    LogCapture log;
    Finds finds;
    UartProbe::get_instance()->Start();
    QVERIFY(wait_until([&] { return log.count(headset.path() + " no report") >= 1; }, kPassMs));
    QElapsedTimer clock;
    clock.start();
    UartProbe::get_instance()->Stop();
    QVERIFY(wait_until([] { return !UartProbe::get_instance()->loop_running(); },
                       3 * UartProbe::kCollectLimitMs));
    QVERIFY2(clock.elapsed() < 3 * UartProbe::kCollectLimitMs, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(finds.finds(), 0);
}

void ProbeTest::history_limits_and_forgets()
{
    UartProbe *probe = UartProbe::get_instance();
    probe->update_history({});
    const QStringList ports{"A", "B"};
    // A fresh port is probed, then three more times while it stays listed.
    QList<bool> answers;
    for (int pass = 0; pass < 5; ++pass) {
        answers.append(probe->should_probe("A"));
        probe->update_history(ports);
    }
    QCOMPARE(answers, (QList<bool>{true, true, true, true, false}));
    // Unlisted once: forgotten, and probed afresh when it comes back.
    probe->update_history({"B"});
    probe->update_history(ports);
    QVERIFY(probe->should_probe("A"));
}

void ProbeTest::start_and_stop_twice()
{
    set_ports({});
    LogCapture log;
    UartProbe::get_instance()->Stop();
    QCOMPARE(log.count("Not Start!"), 1);
    UartProbe::get_instance()->Start();
    UartProbe::get_instance()->Start();
    QCOMPARE(log.count("Already started!"), 1);
    UartProbe::get_instance()->Stop();
}

QTEST_MAIN(ProbeTest)
#include "probe_test.moc"
