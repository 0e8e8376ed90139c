// The device card's flow without a window: the page sequences of configuration, role change,
// failure and retry, driven by the clicks a card forwards, with the real workers talking to
// virtual headsets on ptys, and the pauses on the result pages.

#include "cardflow.h"
#include "hs_fixture.h"
#include "settingmanage.h"
#include "upgvermanage.h"

#include <QElapsedTimer>
#include <QtTest>

namespace
{

const char *const kIni = "[Config]\n"
                         "Language=0\n"
                         "MS_Func=1\n"
                         "UpgPath=pkg\n"
                         "CountryCodeChose=EU\n"
                         "ZEKNvsDefaultFlag=1\n"
                         "[CountryCode]\n"
                         "EU=2A\n";

// HW1 has images for both roles; HW2 is listed but its images are missing; HW3 offers the
// role placeholder itself, so a change of role finds nothing to do.
const char *const kPackage = "[upgrade]\n"
                             "list=HW1%HW2%HW3\n"
                             "[HW1]\n"
                             "PU_MCU_APP=PU-M2.0\n"
                             "PU_ZEK_APP=V0.0.0.0\n"
                             "BS_MCU_APP=BS-M3.0\n"
                             "BS_ZEK_APP=V0.0.0.0\n"
                             "[HW2]\n"
                             "PU_MCU_APP=PU-M2.0\n"
                             "PU_ZEK_APP=V0.0.0.0\n"
                             "BS_MCU_APP=BS-M3.0\n"
                             "BS_ZEK_APP=V0.0.0.0\n"
                             "[HW3]\n"
                             "PU_MCU_APP=V0.0.0.0\n"
                             "PU_ZEK_APP=V0.0.0.0\n"
                             "BS_MCU_APP=V0.0.0.0\n"
                             "BS_ZEK_APP=V0.0.0.0\n";

constexpr int kFlowMs = 20000;

using B = CardFlow;

CardInfo make_info(int dev_type, const QString &port, const QString &hd, int ms_func)
{
    CardInfo info;
    info.ms_func = ms_func;
    info.dev_type = dev_type;
    info.port_name = port;
    info.hd_ver = hd;
    info.mcu_ver = dev_type == kDevTypeMaster ? "BS-M1.0" : "PU-M1.0";
    info.zek_ver = "Z1.0";
    UpgVerManage *upg = UpgVerManage::get_instance();
    info.upg_mcu_ver = upg->get_upg_app_ver(hd, dev_type);
    info.upg_zek_ver = upg->get_upg_zek_ver(hd, dev_type);
    info.pu_mcu_ver = upg->get_upg_app_ver(hd, kDevTypeSlave);
    info.pu_zek_ver = upg->get_upg_zek_ver(hd, kDevTypeSlave);
    info.bs_mcu_ver = upg->get_upg_app_ver(hd, kDevTypeMaster);
    info.bs_zek_ver = upg->get_upg_zek_ver(hd, kDevTypeMaster);
    return info;
}

// The page a button sits on: a click waits until the flow shows it.
int page_of(int button)
{
    switch (button) {
    case B::kSetCountryCodeYes:
    case B::kSetCountryCodeNo:
        return B::kPageSetCountryCode;
    case B::kMasterDev:
    case B::kSlaveDev:
        return B::kPageMain;
    case B::kUpgYes:
    case B::kUpgNo:
        return B::kPageUpgradeNotice;
    case B::kUpgYes2:
    case B::kUpgNo2:
        return B::kPageUpgradeFail;
    case B::kUnknownDevM:
    case B::kUnknownDevS:
        return B::kPageUnknownDev;
    case B::kUnknownDevChoseYes:
    case B::kUnknownDevChoseNo:
        return B::kPageUnknownDevChose;
    default:
        return B::kPageMsSwitch;
    }
}

} // namespace

class CardFlowTest : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void cleanupTestCase();
    void page_sequences_data();
    void page_sequences();

  private:
    std::unique_ptr<ScratchWorkdir> work;
};

void CardFlowTest::initTestCase()
{
    work.reset(new ScratchWorkdir(kIni));
    work->add_package("pkg", kPackage, {"MASTER_HEADSET/HW1", "SLAVE_HEADSET/HW1"}, 1500);
}

void CardFlowTest::cleanupTestCase()
{
    UpgVerManage::destroy_instance();
    SettingManage::destroy_instance();
    work.reset();
}

void CardFlowTest::page_sequences_data()
{
    QTest::addColumn<QStringList>("headset"); // empty: the port is /dev/null
    QTest::addColumn<int>("dev_type");
    QTest::addColumn<QString>("hd");
    QTest::addColumn<int>("ms_func");
    QTest::addColumn<QList<int>>("clicks");
    QTest::addColumn<QList<int>>("trail");
    QTest::addColumn<int>("type_after");
    QTest::addColumn<QString>("mcu_after");
    QTest::addColumn<QString>("cause"); // in the last failure's cause; empty: none
    const QStringList pu{"--device-type", "t3947-PU", "--hw-ver", "HW1", "--upg-restart", "0.2"};
    // every card opens on the configuration question; a success shows page 4 for 3 s
    QTest::newRow("configuration accepted")
        << (pu + QStringList{"--e2-status", "0"}) << 1 << "HW1" << 1 << QList<int>{B::kSetCountryCodeYes}
        << QList<int>{9, 4, 0} << 1 << "PU-M1.0"
        << "";
    // a refusal shows the failure page for 3 s and asks again
    QTest::newRow("configuration refused")
        << (pu + QStringList{"--e2-status", "1"}) << 1 << "HW1" << 1 << QList<int>{B::kSetCountryCodeYes}
        << QList<int>{9, 10, 8} << 1 << "PU-M1.0"
        << "refused command 0xE2 (status 1)";
    QTest::newRow("configuration declined")
        << QStringList{} << 1 << "HW1" << 1 << QList<int>{B::kSetCountryCodeNo} << QList<int>{0} << 1
        << "PU-M1.0"
        << "";
    // the new role and its firmware are the card's record afterwards
    QTest::newRow("role change to master")
        << pu << 1 << "HW1" << 1 << QList<int>{B::kSetCountryCodeNo, B::kSlaveDev, B::kMsMaster}
        << QList<int>{0, 5, 2, 4, 0} << 0 << "BS-M3.0"
        << "";
    // a failed change of role keeps its flag: yes retries it (to slave), no drops it
    QTest::newRow("role change failed, retried, dropped")
        << QStringList{"--device-type", "t3947-BS", "--hw-ver", "HW2"} << 0 << "HW2" << 1
        << QList<int>{B::kSetCountryCodeNo, B::kMasterDev, B::kMsSlave, B::kUpgYes2, B::kUpgNo2}
        << QList<int>{0, 5, 2, 3, 2, 3, 0} << 0 << "BS-M1.0"
        << "SLAVE_HEADSET/HW2";
    // a device without a role goes back to the role choice after a failure
    QTest::newRow("unknown role picked")
        << QStringList{"--device-type", "t3947-XX", "--hw-ver", "HW2"} << 2 << "HW2" << 1
        << QList<int>{B::kSetCountryCodeNo, B::kSlaveDev,           B::kMsMaster,
                      B::kUpgNo2,           B::kUnknownDevM,        B::kUnknownDevChoseNo,
                      B::kUnknownDevS,      B::kUnknownDevChoseYes, B::kUpgNo2}
        << QList<int>{0, 5, 2, 3, 6, 7, 6, 7, 2, 3, 6} << 2 << "PU-M1.0"
        << "SLAVE_HEADSET/HW2";
    // both parts current: the worker does not start and the card stays
    QTest::newRow("nothing to upgrade")
        << QStringList{} << 1 << "HW3" << 1 << QList<int>{B::kSetCountryCodeNo, B::kSlaveDev, B::kMsMaster}
        << QList<int>{0, 5} << 1 << "PU-M1.0"
        << "";
    QTest::newRow("current role picture goes back")
        << QStringList{} << 0 << "HW1" << 1 << QList<int>{B::kSetCountryCodeNo, B::kMasterDev, B::kMsM}
        << QList<int>{0, 5, 0} << 0 << "BS-M1.0"
        << "";
    QTest::newRow("role page needs MS_Func")
        << QStringList{} << 0 << "HW1" << 0 << QList<int>{B::kSetCountryCodeNo, B::kMasterDev}
        << QList<int>{0} << 0 << "BS-M1.0"
        << "";
}

void CardFlowTest::page_sequences()
{
    QFETCH(QStringList, headset);
    QFETCH(int, dev_type);
    QFETCH(QString, hd);
    QFETCH(int, ms_func);
    QFETCH(QList<int>, clicks);
    QFETCH(QList<int>, trail);
    QFETCH(int, type_after);
    QFETCH(QString, mcu_after);
    QFETCH(QString, cause);
    std::unique_ptr<VirtualHeadset> device;
    if (!headset.isEmpty()) {
        device.reset(new VirtualHeadset(headset));
        QVERIFY(device->ok());
    }
    CardFlow flow(make_info(dev_type, device ? device->path() : "/dev/null", hd, ms_func));
    QCOMPARE(flow.page(), int(CardFlow::kPageSetCountryCode));
    QList<int> seen;
    QList<qint64> at;
    QElapsedTimer clock;
    clock.start();
    connect(&flow, &CardFlow::signal_page_changed, this, [&](int n) {
        seen.append(n);
        at.append(clock.elapsed());
    });
    for (int button : clicks) {
        QVERIFY2(wait_until([&] { return flow.page() == page_of(button); }, kFlowMs),
                 qPrintable(QString("page %1 before button %2").arg(flow.page()).arg(button)));
        flow.click(CardFlow::Button(button));
    }
    QVERIFY(wait_until([&] { return seen.size() >= trail.size(); }, kFlowMs));
    QCOMPARE(seen, trail);
    QCOMPARE(flow.card_info().dev_type, type_after);
    QCOMPARE(flow.card_info().mcu_ver, mcu_after);
    // a retry repeats the change of role: its cause names the new role's package folder
    const QString why = flow.last_failure().log_text();
    QVERIFY2(cause.isEmpty() ? !flow.last_failure().is_set() : why.contains(cause), qPrintable(why));
    // the result pages stay their time, and a failed upgrade's page waits before it shows
    for (int i = 0; i + 1 < seen.size(); ++i) {
        int pause = 0;
        if (seen[i] == CardFlow::kPageUpgradeOk || seen[i] == CardFlow::kPageCommonFail)
            pause = CardFlow::kResultPageMs;
        else if (seen[i] == CardFlow::kPageUpgrading && seen[i + 1] == CardFlow::kPageUpgradeFail)
            pause = CardFlow::kUpgradeFailPauseMs;
        QVERIFY2(at[i + 1] - at[i] >= pause,
                 qPrintable(QString("page %1 stayed %2 ms").arg(seen[i]).arg(at[i + 1] - at[i])));
    }
}

QTEST_GUILESS_MAIN(CardFlowTest)
#include "cardflow_test.moc"
