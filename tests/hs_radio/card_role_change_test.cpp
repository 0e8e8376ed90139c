// A role change clicked through the device card: the MCU burn and the radio programming
// against a virtual headset, a failure on the way, and the retry from the failure page.

#include "card_widgets.h"
#include "serial_helpers.h"
#include "spihex_writer.h"
#include "upgvermanage.h"
#include "workers_fixture.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QtTest>

namespace
{

// The device starts on exactly the PU_ versions listed here and the checks after the role change
// expect the BS_ ones, so the two pairs have to stay different for the test to prove anything.
const char kPackage[] = "[upgrade]\nlist=HW1\n[HW1]\nPU_MCU_APP=PU-M1.0\nPU_ZEK_APP=PZ1\n"
                        "BS_MCU_APP=BS-M3.0\nBS_ZEK_APP=BZ3\n";
// Applies to each wait separately: once to the failing run and once to the retry.
constexpr int kRunMs = 40000;

// A button on a stacked page that is not current counts as not visible, so a click on the wrong
// page returns false and fails the caller's QVERIFY at that step.
bool click(DevCardDialog *card, const char *name)
{
    QPushButton *b = child<QPushButton>(card, name);
    if (!b->isVisible())
        return false;
    QTest::mouseClick(b, Qt::LeftButton);
    return true;
}

} // namespace

class CardRoleChangeTest : public QObject
{
    Q_OBJECT

    ScratchDir *scratch = nullptr;

  private slots:
    void initTestCase()
    {
        scratch = new ScratchDir;
        ScratchDir::set_settings("[Config]\nLanguage=0\nMS_Func=1\nUpgPath=pkg\n");
        ScratchDir::put_file("internal_upg/pkg/T3946_upg.ini", kPackage);
    }
    void cleanupTestCase()
    {
        // The singleton is dropped before the scratch directory, the reverse of the order in which
        // the two are first used.
        UpgVerManage::destroy_instance();
        delete scratch;
    }

    void slave_to_master_fails_then_retry_succeeds()
    {
        SpihexImage image;
        image.runs[0] = pattern_bytes(0x1800, 5);
        // The gap after 0x1800 splits the image into two separate flash regions, so the retry has
        // to program both.
        image.runs[0x10000] = pattern_bytes(0x300, 6);
        // The files go under MASTER_HEADSET because the burn uses the package of the role being
        // changed to, not the current one.
        const QString zek = "internal_upg/pkg/MASTER_HEADSET/HW1/ZEK/";
        ScratchDir::put_file("internal_upg/pkg/MASTER_HEADSET/HW1/MCU/bs.bin", pattern_image(2048));
        ScratchDir::put_file(zek + "bs.spihex", image.text());
        ScratchDir::put_file(zek + "pre_loader.bin", pattern_image(1749));
        ScratchDir::put_file(zek + "flash_loader.bin", pattern_image(6944));

        QTemporaryDir out;
        const QString flash_out = out.filePath("flash.bin");
        // The first version mail of the flash loader is answered with another primitive.
        VirtualHeadset dev({"--device-type", "t3947-PU", "--upg-restart", "0.5", "--zek-flash-out", flash_out,
                            "--zek-mail-fault", "READ_SW_VERSION_REQ:wrong-prim"});
        QVERIFY(!dev.path().isEmpty());

        UpgVerManage *upg = UpgVerManage::get_instance();
        CardInfo info;
        info.ms_func = 1;
        info.dev_type = 1;
        info.port_name = dev.path();
        info.hd_ver = "HW1";
        info.mcu_ver = "PU-M1.0";
        info.zek_ver = "PZ1";
        // The second argument follows the coding of dev_type, 1 for slave and 0 for master. The
        // upg_ fields therefore equal the installed versions, and only the bs_ fields differ from
        // them.
        info.upg_mcu_ver = upg->get_upg_app_ver("HW1", 1);
        info.upg_zek_ver = upg->get_upg_zek_ver("HW1", 1);
        info.pu_mcu_ver = upg->get_upg_app_ver("HW1", 1);
        info.pu_zek_ver = upg->get_upg_zek_ver("HW1", 1);
        info.bs_mcu_ver = upg->get_upg_app_ver("HW1", 0);
        info.bs_zek_ver = upg->get_upg_zek_ver("HW1", 0);
        DevCardDialog card(info);
        card.show();
        QVERIFY(click(&card, "pb_SetCountryCode_No"));
        QVERIFY(click(&card, "pb_SlaveDev"));
        QCOMPARE(page(&card), int(DevCardDialog::kPageMsSwitch));

        // Recording starts once the role page is already open, so the first entry is the change to
        // kPageUpgrading.
        QList<int> pages;
        connect(child<QStackedWidget>(&card, "stackedWidget"), &QStackedWidget::currentChanged, this,
                [&pages](int n) { pages << n; });
        QProgressBar *bar = child<QProgressBar>(&card, "prgBar_Upg");
        QVERIFY(click(&card, "pb_MS_Master"));
        QCOMPARE(page(&card), int(DevCardDialog::kPageUpgrading));
        QVERIFY(wait_for([&] { return page(&card) == DevCardDialog::kPageUpgradeFail; }, kRunMs));
        // The MCU burn passed, the radio module got as far as its flash loader.
        QCOMPARE(bar->value(), 60);
        // The role must stay slave after a failed run, although the MCU burn itself went through.
        QCOMPARE(card.card_info().dev_type, 1);

        QVERIFY(click(&card, "pb_Upg_Yes_2")); // "是": the same change of role again
        // Counts page changes instead of polling for the success page, which the card leaves by
        // itself: two come from the failed run and three from the retry.
        QVERIFY(wait_for([&] { return pages.size() >= 5; }, kRunMs));
        QCOMPARE(pages, (QList<int>{DevCardDialog::kPageUpgrading, DevCardDialog::kPageUpgradeFail,
                                    DevCardDialog::kPageUpgrading, DevCardDialog::kPageUpgradeOk,
                                    DevCardDialog::kPageMain}));
        QCOMPARE(card.card_info().dev_type, 0);
        QCOMPARE(card.card_info().mcu_ver, QString("BS-M3.0"));
        QCOMPARE(card.card_info().zek_ver, QString("BZ3"));
        // isHidden() looks at the button's own flag, whereas isVisible() would also depend on its
        // parents being shown.
        QVERIFY(!child<QWidget>(&card, "pb_MasterDev")->isHidden());
        QCOMPARE(child<QLabel>(&card, "lb_DevMcuVer")->text(), QString("固件版本：BS-M3.0"));

        // Both runs burnt the MCU and entered the radio boot mode; the second one programmed it.
        QCOMPARE(dev.recorded("upg_end").size(), 2);
        QCOMPARE(dev.recorded("zek_enter").size(), 2);
        QFile flash(flash_out);
        QVERIFY(flash.open(QIODevice::ReadOnly));
        // The comparison covers the full 2 MiB, so bytes outside the two runs must match as well.
        QVERIFY(flash.readAll() == image.flash(0, 0x200000));
    }
};

QTEST_MAIN(CardRoleChangeTest)
#include "card_role_change_test.moc"
