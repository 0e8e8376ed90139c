// The device card: pages, title bar and the page flow driven by clicks, with the real
// workers talking to virtual headsets on ptys.

#include "card_widgets.h"
#include "hs_fixture.h"
#include "settingmanage.h"
#include "upgvermanage.h"

#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTranslator>
#include <QtTest>

namespace
{

// The entry EU holds 2A, read as hexadecimal, and the default flag is 1, so the payload that
// reaches the headset starts with "012a"; configuration_success_and_failure looks for exactly
// that. UpgPath must match the folder name that initTestCase passes to add_package.
const char *const kIni = "[Config]\n"
                         "Language=0\n"
                         "MS_Func=1\n"
                         "UpgPath=pkg\n"
                         "CountryCodeChose=EU\n"
                         "ZEKNvsDefaultFlag=1\n"
                         "[CountryCode]\n"
                         "EU=2A\n"
                         "[Version]\n"
                         "V=Tool V1.2.3\n";

// HW1 has images for both roles; HW2 is listed but its images are missing.
const char *const kPackage = "[upgrade]\n"
                             "list=HW1%HW2\n"
                             "[HW1]\n"
                             "PU_MCU_APP=PU-M2.0\n"
                             "PU_ZEK_APP=V0.0.0.0\n"
                             "BS_MCU_APP=BS-M3.0\n"
                             "BS_ZEK_APP=V0.0.0.0\n"
                             "[HW2]\n"
                             "PU_MCU_APP=PU-M2.0\n"
                             "PU_ZEK_APP=V0.0.0.0\n"
                             "BS_MCU_APP=BS-M3.0\n"
                             "BS_ZEK_APP=V0.0.0.0\n";

// Upper limit in milliseconds for a wait on a whole configuration or upgrade flow. The waits end
// on a condition, so only a flow that hangs uses all of it.
constexpr int kFlowMs = 20000;

// Builds the data a card starts from without asking a device. Type 0 is the master (BS), 1 the
// slave (PU) and 2 a headset without a role, which gets the PU version text here. The package
// versions come from UpgVerManage, so initTestCase must have set up the settings and the package
// first.
CardInfo make_info(int dev_type, const QString &port, const QString &hd = "HW1")
{
    CardInfo info;
    info.ms_func = 1;
    info.dev_type = dev_type;
    info.port_name = port;
    info.hd_ver = hd;
    info.mcu_ver = dev_type == 0 ? "BS-M1.0" : "PU-M1.0";
    info.zek_ver = "Z1.0";
    UpgVerManage *upg = UpgVerManage::get_instance();
    // The upg_ fields follow the headset's own type, while the pu_ and bs_ fields are filled for
    // both roles, because a change of role installs the other role's firmware. For HW1 the master
    // version is BS-M3.0, the text role_change_success expects on the upgrade page.
    info.upg_mcu_ver = upg->get_upg_app_ver(hd, dev_type);
    info.upg_zek_ver = upg->get_upg_zek_ver(hd, dev_type);
    info.pu_mcu_ver = upg->get_upg_app_ver(hd, 1);
    info.pu_zek_ver = upg->get_upg_zek_ver(hd, 1);
    info.bs_mcu_ver = upg->get_upg_app_ver(hd, 0);
    info.bs_zek_ver = upg->get_upg_zek_ver(hd, 0);
    info.app_ver = "Tool V1.2.3";
    return info;
}

bool shown(DevCardDialog *card, const char *name)
{
    // isHidden() reads the widget's own flag. isVisible() would also be false for a widget whose
    // page is not the current one, or while the card itself is not shown.
    return !child<QWidget>(card, name)->isHidden();
}

// Presses a button the way a user would, so the card must be shown and the button's page must be
// current. A failed check returns from this helper only: the test is marked as failed, but the
// caller carries on with its next line.
void click(DevCardDialog *card, const char *name)
{
    QPushButton *b = child<QPushButton>(card, name);
    QVERIFY2(b->isVisible(), name);
    QTest::mouseClick(b, Qt::LeftButton);
}

// Records the pages a card passes through, so that short-lived pages are seen too.
struct PageTrail {
    // Page indexes in the order they were entered. The page that is current when the trail is
    // created is not in the list, and showing the current page again adds nothing, since
    // currentChanged is emitted only on a change.
    QList<int> pages;
    explicit PageTrail(DevCardDialog *card)
    {
        // The lambda keeps a pointer to this object, so a trail must not be copied or moved
        // elsewhere while the card can still change pages. Tests create it just before the click
        // whose effect they follow, or the first page would be missed.
        QObject::connect(child<QStackedWidget>(card, "stackedWidget"), &QStackedWidget::currentChanged,
                         [this](int n) { pages.append(n); });
    }
};

} // namespace

// Each test builds its own card, and those with a _data twin run once per row. All of them share
// one scratch directory and the two singletons UpgVerManage and SettingManage, so a test that
// changes the settings or the record file has to put them back for the ones after it.
class CardTest : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void cleanupTestCase();
    void title_bar_per_page_data();
    void title_bar_per_page();
    void main_page_by_language_and_type_data();
    void main_page_by_language_and_type();
    void role_page_by_type_data();
    void role_page_by_type();
    void device_picture_needs_ms_func();
    void configuration_success_and_failure_data();
    void configuration_success_and_failure();
    void configuration_line_says_what_is_written_data();
    void configuration_line_says_what_is_written();
    void upgrade_page_says_not_to_unplug();
    void device_text_is_shown_printable();
    void record_not_written_is_shown();
    void role_change_success();
    void role_change_failure_and_retry();
    void unknown_role();
    void nothing_to_upgrade_stays();
    void escape_acts_as_close_button_data();
    void escape_acts_as_close_button();
    void escape_during_upgrade_keeps_it_running();
    void title_bar_names_the_headset();
    void unplug_while_idle_disconnects();
    void failure_page_names_the_cause_data();
    void failure_page_names_the_cause();
    void labels_hold_their_text_data();
    void labels_hold_their_text();

  private:
    // Owns the scratch directory from initTestCase to cleanupTestCase. Tests take its path to find
    // the package images they compare with what the headset received.
    std::unique_ptr<ScratchWorkdir> work;
};

void CardTest::initTestCase()
{
    work.reset(new ScratchWorkdir(kIni));
    // Only the two HW1 folders get images. HW2 stays listed without any, which is how
    // role_change_failure_and_retry and unknown_role get an upgrade that fails without a headset.
    work->add_package("pkg", kPackage, {"MASTER_HEADSET/HW1", "SLAVE_HEADSET/HW1"}, 1500);
}

void CardTest::cleanupTestCase()
{
    // Both singletons go before the directory whose settings and package they were working from,
    // so neither outlives its files.
    UpgVerManage::destroy_instance();
    SettingManage::destroy_instance();
    work.reset();
}

void CardTest::title_bar_per_page_data()
{
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("logo");
    QTest::addColumn<bool>("light");
    // every page once with the ZUNO logo, the dark ones again with the other logo
    for (int n = 0; n <= 10; ++n) {
        // The light pages are those of a running upgrade or configuration and their results, apart
        // from the upgrade failure page 3, which waits for an answer and stays dark. They show no
        // logo, so a second logo value would test nothing there: 11 rows with logo 0 plus 7 dark
        // ones with logo 1 make 18.
        const bool light = n == 2 || n == 4 || n == 9 || n == 10;
        QTest::addRow("page %d logo 0", n) << n << 0 << light;
        if (!light)
            QTest::addRow("page %d logo 1", n) << n << 1 << light;
    }
}

void CardTest::title_bar_per_page()
{
    // The fetched variable hides the helper function of the same name, so the helper is called as
    // ::page in this test.
    QFETCH(int, page);
    QFETCH(int, logo);
    QFETCH(bool, light);
    CardInfo info = make_info(1, "/dev/null");
    info.logo = logo;
    DevCardDialog card(info);
    card.show();
    QCOMPARE(::page(&card), int(DevCardDialog::kPageSetCountryCode)); // every card opens here
    card.show_page(page);
    QCOMPARE(::page(&card), page);
    QCOMPARE(shown(&card, "pb_Close"), !light);
    QCOMPARE(shown(&card, "pb_Minimize"), !light);
    // On a dark page exactly one of the two logos shows: the value 1 selects this one, and any
    // other value falls back to the next. On a light page both are hidden.
    QCOMPARE(shown(&card, "lb_Logo_BrinMar"), !light && logo == 1);
    QCOMPARE(shown(&card, "lb_Logo_ZUNO"), !light && logo != 1);
    // The bar's colour is checked as text in the style sheet, so a change of spacing inside
    // "rgb(255, 255, 255)" fails the test even if the colour stays the same.
    const QString top = child<QLabel>(&card, "lb_Top")->styleSheet();
    QVERIFY2(top.contains(light ? "rgb(255, 255, 255)" : "rgb(9, 7, 35)"), qPrintable(top));
    card.show_page(11); // outside the pages: nothing changes
    QCOMPARE(::page(&card), page);
}

void CardTest::main_page_by_language_and_type_data()
{
    QTest::addColumn<int>("language");
    QTest::addColumn<int>("dev_type");
    QTest::addColumn<QString>("name_label");
    QTest::addColumn<QString>("role_button");
    // Place of the role button. It follows the language and not the role: both Chinese rows expect
    // x 323 and width 100, the other rows x 366 and width 180.
    QTest::addColumn<QRect>("geometry");
    QTest::newRow("chinese master") << 0 << 0 << "lb_DevLogoName_CH"
                                    << "pb_MasterDev" << QRect(323, 56, 100, 30);
    QTest::newRow("chinese slave") << 0 << 1 << "lb_DevLogoName_CH"
                                   << "pb_SlaveDev" << QRect(323, 56, 100, 30);
    QTest::newRow("english master") << 1 << 0 << "lb_DevLogoName_EN"
                                    << "pb_MasterDev" << QRect(366, 64, 180, 30);
    // a device without a role is shown as a slave headset
    QTest::newRow("english unknown") << 1 << 2 << "lb_DevLogoName_EN"
                                     << "pb_SlaveDev" << QRect(366, 64, 180, 30);
    // any language value other than 0 counts as English
    QTest::newRow("language 2 slave") << 2 << 1 << "lb_DevLogoName_EN"
                                      << "pb_SlaveDev" << QRect(366, 64, 180, 30);
}

void CardTest::main_page_by_language_and_type()
{
    QFETCH(int, language);
    QFETCH(int, dev_type);
    QFETCH(QString, name_label);
    QFETCH(QString, role_button);
    QFETCH(QRect, geometry);
    CardInfo info = make_info(dev_type, "/dev/null");
    info.language = language;
    DevCardDialog card(info);
    card.show();
    // Declining the configuration leads straight to the main page with nothing sent, so /dev/null
    // is enough as a port. Many tests below reach the main page this way.
    click(&card, "pb_SetCountryCode_No");
    QCOMPARE(page(&card), int(DevCardDialog::kPageMain));
    // Going through both names checks that the expected label shows and also that the other one is
    // hidden; the loop over the role buttons does the same.
    for (const char *name : {"lb_DevLogoName_CH", "lb_DevLogoName_EN"})
        QCOMPARE(shown(&card, name), name_label == name);
    for (const char *name : {"pb_MasterDev", "pb_SlaveDev"})
        QCOMPARE(shown(&card, name), role_button == name);
    QCOMPARE(child<QWidget>(&card, qPrintable(role_button))->geometry(), geometry);
    // The expected text is Chinese in the English rows too, because no translator is installed
    // here. The language value by itself only chooses between widgets and their geometry.
    QCOMPARE(child<QLabel>(&card, "lb_DevMcuVer")->text(), QString("固件版本：") + info.mcu_ver);
    QCOMPARE(child<QLabel>(&card, "lb_AppVer")->text(), QString("Tool V1.2.3"));
    QVERIFY(!shown(&card, "lb_LatestMcuVer"));
}

void CardTest::role_page_by_type_data()
{
    QTest::addColumn<int>("dev_type");
    QTest::addColumn<QStringList>("visible");
    // the current role shows as a selected picture, the other role as a button
    QTest::newRow("master") << 0 << QStringList{"pb_MS_M", "pb_MS_Slave"};
    QTest::newRow("slave") << 1 << QStringList{"pb_MS_S", "pb_MS_Master"};
    QTest::newRow("role not set") << 2 << QStringList{"pb_MS_Master", "pb_MS_Slave"};
}

void CardTest::role_page_by_type()
{
    QFETCH(int, dev_type);
    QFETCH(QStringList, visible);
    DevCardDialog card(make_info(dev_type, "/dev/null"));
    card.show();
    click(&card, "pb_SetCountryCode_No");
    // A headset without a role is entered through the slave button, the one the main page shows
    // for type 2.
    click(&card, dev_type == 0 ? "pb_MasterDev" : "pb_SlaveDev");
    QCOMPARE(page(&card), int(DevCardDialog::kPageMsSwitch));
    for (const char *name : {"pb_MS_M", "pb_MS_S", "pb_MS_Master", "pb_MS_Slave"})
        QCOMPARE(shown(&card, name), visible.contains(name));
    // Clicking the picture of the current role returns to the main page without starting an
    // upgrade. With type 2 both roles are offered as buttons and there is no such picture to
    // click.
    if (dev_type != 2) {
        click(&card, dev_type == 0 ? "pb_MS_M" : "pb_MS_S");
        QCOMPARE(page(&card), int(DevCardDialog::kPageMain));
    }
}

void CardTest::device_picture_needs_ms_func()
{
    CardInfo info = make_info(0, "/dev/null");
    // make_info turns the function on, so it is switched off before the card is built. The click
    // on the device picture then leaves the card on the main page instead of opening the role
    // page.
    info.ms_func = 0;
    DevCardDialog card(info);
    card.show();
    click(&card, "pb_SetCountryCode_No");
    click(&card, "pb_MasterDev");
    QCOMPARE(page(&card), int(DevCardDialog::kPageMain));
}

void CardTest::configuration_success_and_failure_data()
{
    QTest::addColumn<int>("status");
    // Pages in order: 9 shows the progress, 4 the success and 0 is the main page. After a refusal
    // come 10, the failure page, and 8, the question the card opened with.
    QTest::addColumn<QList<int>>("trail");
    QTest::newRow("headset accepts") << 0 << QList<int>{9, 4, 0};
    // a refusal shows the failure page and then asks again
    QTest::newRow("headset refuses") << 1 << QList<int>{9, 10, 8};
}

void CardTest::configuration_success_and_failure()
{
    QFETCH(int, status);
    QFETCH(QList<int>, trail);
    VirtualHeadset headset({"--device-type", "t3947-PU", "--e2-status", QString::number(status)});
    QVERIFY(headset.ok());
    DevCardDialog card(make_info(1, headset.path()));
    card.show();
    // Created before the click, so that page 9 is caught. The opening page 8 is not in the list,
    // which means that an 8 in the refused row is a real return to the question.
    PageTrail seen(&card);
    click(&card, "pb_SetCountryCode_Yes");
    // Waits for the number of pages and not for the last one: in the refused row the last page
    // equals the page the card starts on, so a check of the current page could pass before
    // anything had happened.
    QVERIFY(wait_until([&] { return seen.pages.size() >= trail.size(); }, kFlowMs));
    QCOMPARE(seen.pages, trail);
    // flag 1 and country code 0x2A from the settings file reached the headset
    const QList<QByteArray> frames = headset.received();
    bool found = false;
    for (const QByteArray &f : frames) {
        // Command 226 is 0xE2. The payload starts with the flag byte 01 and the country code byte
        // 2a; the pattern has no closing quote, so more bytes may follow. The frame is expected in
        // the refused row as well, since the headset refuses only after receiving it.
        if (f.contains("\"cmd\": 226") && f.contains("\"payload\": \"012a"))
            found = true;
    }
    QVERIFY2(found, frames.join('\n').constData());
    QCOMPARE(child<QProgressBar>(&card, "prgBar_Common")->value(), status == 0 ? 50 : 0);
}

// The same settings must show up in four places: the line on the card, the payload sent, the
// service record and the log. An entry that is empty or has no code gives country code 0x00, yet
// the configuration still runs and the flag is still sent.
void CardTest::configuration_line_says_what_is_written_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("warning");
    QTest::addColumn<QString>("payload");  // the flag and the code sent with 0xE2
    QTest::addColumn<QString>("recorded"); // the service record's last two fields
    QTest::addColumn<QString>("logged");
    // 3C differs from the 2A in kIni, so a card still working with the old settings would send
    // 012a and fail against the expected 013c.
    QTest::newRow("entry chosen")
        << "[Config]\nCountryCodeChose=EU\nZEKNvsDefaultFlag=1\n[CountryCode]\nEU=3C\n"
        << "将写入：国家码条目 EU，国家码 0x3C，无线默认值标志 1" << false << "013c"
        << "\"EU\",\"0x3C\""
        << "configuration: entry EU, country code 0x3C, radio defaults flag 1";
    QTest::newRow("none chosen")
        << "[Config]\nZEKNvsDefaultFlag=0\n[CountryCode]\nEU=3C\n"
        << "未选择国家码条目（Config/CountryCodeChose 为空）：将写入国家码 "
           "0x00，无线默认值标志 0"
        << true << "0000"
        << "\"\",\"0x00\""
        << "configuration: no entry chosen, country code 0x00, radio defaults flag 0";
    // JP is chosen but only EU has a code, so the payload is 0100: the flag 1 is kept and the code
    // falls to 00. The record keeps the name JP, which tells this case from the one where nothing
    // is chosen.
    QTest::newRow("chosen but missing")
        << "[Config]\nCountryCodeChose=JP\nZEKNvsDefaultFlag=1\n[CountryCode]\nEU=3C\n"
        << "国家码条目 JP 不存在（缺少 CountryCode/JP）：将写入国家码 0x00，无线默认值标志 1" << true
        << "0100"
        << "\"JP\",\"0x00\""
        << "configuration: entry JP missing, country code 0x00, radio defaults flag 1";
}

void CardTest::configuration_line_says_what_is_written()
{
    QFETCH(QString, ini);
    QFETCH(QString, line);
    QFETCH(bool, warning);
    QFETCH(QString, payload);
    QFETCH(QString, recorded);
    QFETCH(QString, logged);
    const QString stored = SettingManage::stored_file_path();
    // Replaces the stored settings. The instance is dropped first, so the next use of
    // SettingManage starts from the new text and not from values already loaded. The text goes
    // through encode_settings because the stored file is not kept as plain text. A failed QVERIFY
    // in here leaves the lambda only.
    auto use_settings = [&stored](const QString &text) {
        SettingManage::destroy_instance();
        QFile f(stored);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(encode_settings(text));
    };
    use_settings(ini);
    VirtualHeadset headset({"--device-type", "t3947-PU"});
    QVERIFY(headset.ok());
    // Starts before the card exists, so that the configuration line is captured wherever in the
    // flow it is logged.
    LogCapture log;
    {
        // The inner scope destroys the card before the old settings are put back, so the settings
        // never change under a living card.
        DevCardDialog card(make_info(1, headset.path()));
        card.show();
        QLabel *detail = child<QLabel>(&card, "lb_SetCountryCode_Detail");
        QCOMPARE(detail->text(), line);
        QVERIFY(!detail->isHidden());
        // the warning colour when nothing or a missing entry is chosen
        QCOMPARE(detail->styleSheet().contains("rgb(204, 85, 0)"), warning);
        PageTrail seen(&card);
        click(&card, "pb_SetCountryCode_Yes");
        QVERIFY(wait_until([&] { return seen.pages.size() >= 3; }, kFlowMs));
        QCOMPARE(seen.pages, (QList<int>{9, 4, 0}));
    }
    // Later tests count on kIni again, for instance on its package path, so the shared settings
    // are restored as soon as the card is gone.
    use_settings(kIni);
    // what the line said is what the headset received
    bool sent = false;
    for (const QByteArray &f : headset.received())
        sent = sent || (f.contains("\"cmd\": 226") && f.contains("\"payload\": \"" + payload.toLatin1()));
    QVERIFY(sent);
    // Exactly one line: a configuration that logged its values twice would fail here as well.
    QCOMPARE(log.count(logged), 1);
    QFile record("records/service.csv");
    QVERIFY(record.open(QIODevice::ReadOnly));
    // Trimming removes the final line break; without it the split would end in an empty element
    // and last() would not be the newest record. Earlier runs may have left records of their own,
    // so only the last line is compared.
    const QList<QByteArray> lines = record.readAll().trimmed().split('\n');
    QVERIFY(lines.first().endsWith(",duration_s,country_entry,country_code"));
    QVERIFY2(lines.last().contains(",\"configuration\",\"ok\",") && lines.last().endsWith(recorded.toUtf8()),
             lines.last().constData());
}

void CardTest::upgrade_page_says_not_to_unplug()
{
    DevCardDialog card(make_info(1, "/dev/null"));
    card.show();
    // The page is opened directly and no upgrade runs, so the notice must already be part of the
    // page and not something the worker sets.
    card.show_page(DevCardDialog::kPageUpgrading);
    QLabel *notice = child<QLabel>(&card, "lb_Upging_Notice");
    QVERIFY(notice->isVisible());
    QCOMPARE(notice->text(), QString("升级过程中请勿拔出耳机，也不要关闭此卡片"));
    // both languages: the English translation has it, and the lines of the configuration page
    QTranslator english;
    // The translator is loaded but not installed. It is asked directly for the context
    // DevCardDialog, so the card keeps its Chinese texts and both languages can be checked in one
    // run.
    QVERIFY(english.load(":/tr/qnote_EN.qm"));
    const char *const texts[][2] = {
        {"升级过程中请勿拔出耳机，也不要关闭此卡片",
         "Do not unplug the headset or close this card while it upgrades"},
        {"将写入：国家码条目 %1，国家码 %2，无线默认值标志 %3",
         "Will write: country code entry %1, country code %2, radio defaults flag %3"},
    };
    for (const auto &t : texts)
        QCOMPARE(english.translate("DevCardDialog", t[0]), QString(t[1]));
}

void CardTest::device_text_is_shown_printable()
{
    CardInfo info = make_info(1, "/dev/null");
    // Each control character becomes one dot and the printable rest is kept: escape and bell turn
    // this into "V1.[2J.", and the carriage return and line feed below turn "Z\r\n1" into "Z..1".
    info.mcu_ver = "V1\x1b[2J\a";
    info.zek_ver = "Z\r\n1";
    DevCardDialog card(info);
    card.show();
    card.show_page(DevCardDialog::kPageMain);
    QCOMPARE(child<QLabel>(&card, "lb_DevMcuVer")->text(), QString("固件版本：V1.[2J."));
    QLabel *ident = child<QLabel>(&card, "lb_DevIdent");
    QVERIFY2(ident->text().contains("MCU V1.[2J.") && ident->text().contains("ZEK Z..1"),
             qPrintable(ident->text()));
    QVERIFY(ident->toolTip().contains("V1.[2J.") && !ident->toolTip().contains('\x1b'));
}

// A link planted where the service record belongs: the record is refused, and the card
// says so in its red line until it closes.
void CardTest::record_not_written_is_shown()
{
    QTemporaryDir elsewhere;
    const QString victim = elsewhere.filePath("victim.csv");
    // QFile::link does not replace an existing file, so a record left by an earlier test has to go
    // first.
    QFile::remove("records/service.csv");
    QVERIFY(QDir().mkpath("records"));
    QVERIFY(QFile::link(victim, "records/service.csv"));
    VirtualHeadset headset({"--device-type", "t3947-PU"});
    QVERIFY(headset.ok());
    DevCardDialog card(make_info(1, headset.path()));
    card.show();
    QLabel *note = child<QLabel>(&card, "lb_RecordNote");
    QVERIFY(note->isHidden());
    PageTrail seen(&card);
    click(&card, "pb_SetCountryCode_Yes");
    // The three pages of a normal success still appear: a record that cannot be written does not
    // make the configuration fail.
    QVERIFY(wait_until([&] { return seen.pages.size() >= 3; }, kFlowMs));
    // Removes the link itself, not its target, so that later tests can write their records again.
    QFile::remove("records/service.csv");
    QVERIFY(note->isVisible());
    QCOMPARE(note->toolTip(), QString("服务记录未写入：refused ./records/service.csv (a symbolic link)"));
    // The target did not exist before, so its absence now shows that nothing was written through
    // the link.
    QVERIFY(!QFile::exists(victim));
}

void CardTest::role_change_success()
{
    // Receives the image as the virtual headset got it, which lets the test compare bytes and not
    // just trust the page that reports success.
    QTemporaryDir out;
    const QString image_out = out.filePath("image.bin");
    VirtualHeadset headset({"--device-type", "t3947-PU", "--hw-ver", "HW1", "--upg-image-out", image_out});
    QVERIFY(headset.ok());
    DevCardDialog card(make_info(1, headset.path()));
    card.show();
    click(&card, "pb_SetCountryCode_No");
    click(&card, "pb_SlaveDev");
    // Created on the role page, after the main page was passed, so a 0 at the end of the list can
    // only be the return to the main page after the upgrade.
    PageTrail seen(&card);
    click(&card, "pb_MS_Master");
    QCOMPARE(page(&card), int(DevCardDialog::kPageUpgrading));
    QCOMPARE(child<QLabel>(&card, "lb_Upging_NewMcuVer")->text(), QString("升级固件版本为BS-M3.0"));
    QVERIFY(wait_until([&] { return seen.pages.endsWith(0); }, kFlowMs));
    QCOMPARE(seen.pages, (QList<int>{2, 4, 0}));
    QCOMPARE(child<QProgressBar>(&card, "prgBar_Upg")->value(), 100);
    // the master image of the package is what the headset received
    QFile sent(work->path() + "/internal_upg/pkg/MASTER_HEADSET/HW1/MCU/app.bin");
    QFile got(image_out);
    QVERIFY(sent.open(QIODevice::ReadOnly) && got.open(QIODevice::ReadOnly));
    QCOMPARE(got.readAll(), sent.readAll());
    // the card now shows the master role with the master firmware
    QVERIFY(shown(&card, "pb_MasterDev"));
    QVERIFY(!shown(&card, "pb_SlaveDev"));
    QCOMPARE(child<QLabel>(&card, "lb_DevMcuVer")->text(), QString("固件版本：BS-M3.0"));
    // The card updates its own data on success: type 1 became 0 and the version shown is now the
    // package's, so the role page opened next marks the master as current.
    QCOMPARE(card.card_info().dev_type, 0);
    click(&card, "pb_MasterDev");
    QVERIFY(shown(&card, "pb_MS_M"));
    QVERIFY(shown(&card, "pb_MS_Slave"));
}

void CardTest::role_change_failure_and_retry()
{
    // HW2 offers versions but has no images: every run fails
    DevCardDialog card(make_info(0, "/dev/null", "HW2"));
    card.show();
    click(&card, "pb_SetCountryCode_No");
    click(&card, "pb_MasterDev");
    PageTrail seen(&card);
    click(&card, "pb_MS_Slave");
    QVERIFY(wait_until([&] { return page(&card) == DevCardDialog::kPageUpgradeFail; }, kFlowMs));
    click(&card, "pb_Upg_Yes_2"); // retries the change of role
    // Four pages mean that the second run has failed too. Waiting for the failure page alone would
    // not tell the second failure from the first.
    QVERIFY(wait_until([&] { return seen.pages.size() >= 4; }, kFlowMs));
    QCOMPARE(seen.pages, (QList<int>{2, 3, 2, 3}));
    click(&card, "pb_Upg_No_2");
    QCOMPARE(page(&card), int(DevCardDialog::kPageMain));
    QCOMPARE(card.card_info().dev_type, 0); // the failed change left the role alone
}

void CardTest::unknown_role()
{
    // Without a role there is nothing to fall back on: declining the retry leads to the page for
    // unknown devices, where role_change_failure_and_retry ends on the main page. HW2 makes each
    // upgrade fail, so the card keeps type 2 throughout.
    DevCardDialog card(make_info(2, "/dev/null", "HW2"));
    card.show();
    click(&card, "pb_SetCountryCode_No");
    click(&card, "pb_SlaveDev");
    click(&card, "pb_MS_Master");
    QVERIFY(wait_until([&] { return page(&card) == DevCardDialog::kPageUpgradeFail; }, kFlowMs));
    click(&card, "pb_Upg_No_2");
    QCOMPARE(page(&card), int(DevCardDialog::kPageUnknownDev));
    click(&card, "pb_UnknownDev_M");
    QCOMPARE(page(&card), int(DevCardDialog::kPageUnknownDevChose));
    QCOMPARE(child<QLabel>(&card, "lb_UnknownDev_Chose")->text(), QString("将耳机设置为主耳机？"));
    // Declining returns to the choice, and the other role can then be picked; the question must
    // follow the new pick and not keep the text of the first.
    click(&card, "pb_UnknownDev_Chose_No");
    QCOMPARE(page(&card), int(DevCardDialog::kPageUnknownDev));
    click(&card, "pb_UnknownDev_S");
    QCOMPARE(child<QLabel>(&card, "lb_UnknownDev_Chose")->text(), QString("将耳机设置为从耳机？"));
    click(&card, "pb_UnknownDev_Chose_Yes");
    QCOMPARE(page(&card), int(DevCardDialog::kPageUpgrading));
    QCOMPARE(child<QLabel>(&card, "lb_Upging_NewMcuVer")->text(), QString("升级固件版本为PU-M2.0"));
    QVERIFY(wait_until([&] { return page(&card) == DevCardDialog::kPageUpgradeFail; }, kFlowMs));
    click(&card, "pb_Upg_No_2");
    QCOMPARE(page(&card), int(DevCardDialog::kPageUnknownDev));
}

void CardTest::nothing_to_upgrade_stays()
{
    // the package offers the placeholder itself: both parts count as current
    CardInfo info = make_info(1, "/dev/null");
    info.bs_mcu_ver = "V0.0.0.0";
    DevCardDialog card(info);
    card.show();
    click(&card, "pb_SetCountryCode_No");
    click(&card, "pb_SlaveDev");
    click(&card, "pb_MS_Master");
    QCOMPARE(page(&card), int(DevCardDialog::kPageMsSwitch));
}

void CardTest::escape_acts_as_close_button_data()
{
    QTest::addColumn<int>("page");
    QTest::addColumn<bool>("closes");
    // Escape closes exactly where the close button is shown: never on the pages of a
    // running upgrade or configuration and their result pages
    for (int n = 0; n <= 10; ++n) {
        const bool light = n == 2 || n == 4 || n == 9 || n == 10;
        QTest::addRow("page %d", n) << n << !light;
    }
}

void CardTest::escape_acts_as_close_button()
{
    QFETCH(int, page);
    QFETCH(bool, closes);
    DevCardDialog card(make_info(1, "/dev/null"));
    // Set up before the card is shown, so the count covers its whole life: 1 where Escape closes
    // it, 0 where the key must have no effect.
    QSignalSpy finished(&card, &DevCardDialog::signal_Dialog_finished);
    card.show();
    card.show_page(page);
    // The key is sent only once the window is on screen, so that a page which ignores Escape is
    // told apart from a window that was not ready for input.
    QVERIFY(QTest::qWaitForWindowExposed(&card));
    QTest::keyClick(&card, Qt::Key_Escape);
    QCOMPARE(card.isVisible(), !closes);
    // the close handling ran (the card manager hears of it), or nothing happened at all
    QCOMPARE(finished.count(), closes ? 1 : 0);
    QCOMPARE(::page(&card), page);
}

void CardTest::escape_during_upgrade_keeps_it_running()
{
    QTemporaryDir out;
    const QString image_out = out.filePath("image.bin");
    VirtualHeadset headset({"--device-type", "t3947-PU", "--hw-ver", "HW1", "--upg-image-out", image_out});
    QVERIFY(headset.ok());
    DevCardDialog card(make_info(1, headset.path()));
    QSignalSpy finished(&card, &DevCardDialog::signal_Dialog_finished);
    card.show();
    click(&card, "pb_SetCountryCode_No");
    click(&card, "pb_SlaveDev");
    click(&card, "pb_MS_Master");
    // Escape in the middle of the block transfer: the key goes in from the progress itself,
    // at a moment a polling loop could miss.
    bool pressed = false;
    bool visible_after = false;
    // The window from 40 up to 97 keeps the key press inside the transfer and away from its start
    // and end. The flag is set before the key goes in, so a further value change while the key is
    // handled cannot press it a second time.
    connect(child<QProgressBar>(&card, "prgBar_Upg"), &QProgressBar::valueChanged, &card, [&](int value) {
        if (pressed || value < 40 || value >= 98)
            return;
        pressed = true;
        QTest::keyClick(&card, Qt::Key_Escape);
        visible_after = card.isVisible();
    });
    QVERIFY(wait_until([&] { return page(&card) == DevCardDialog::kPageMain; }, kFlowMs));
    // Without this check the test would pass if no progress value ever fell into the window and
    // Escape was never pressed.
    QVERIFY(pressed);
    QVERIFY(visible_after);
    QVERIFY(card.isVisible());
    QCOMPARE(finished.count(), 0);
    QFile sent(work->path() + "/internal_upg/pkg/MASTER_HEADSET/HW1/MCU/app.bin");
    QFile got(image_out);
    QVERIFY(sent.open(QIODevice::ReadOnly) && got.open(QIODevice::ReadOnly));
    QCOMPARE(got.readAll(), sent.readAll()); // the whole image, not the blocks before Escape
}

void CardTest::title_bar_names_the_headset()
{
    // three cards side by side: each title bar says which headset it is, on every page
    const struct {
        int type;
        const char *port;
        const char *type_text;
    } rows[] = {
        {0, "/dev/ttyUSB0", "t3947-BS"}, {1, "/dev/ttyUSB1", "t3947-PU"}, {2, "/dev/ttyACM7", "t3947-XX"}};
    QStringList seen;
    for (const auto &row : rows) {
        CardInfo info = make_info(row.type, row.port);
        info.dev_type_text = row.type_text;
        DevCardDialog card(info);
        card.show();
        QLabel *ident = child<QLabel>(&card, "lb_DevIdent");
        // One dark page and one light page: the text must survive the change of the title bar's
        // look, although the light one hides the logo and the buttons.
        for (int page : {int(DevCardDialog::kPageSetCountryCode), int(DevCardDialog::kPageCommonProgress)}) {
            card.show_page(page);
            QVERIFY(!ident->isHidden());
            const QString text = ident->text();
            // The port comes first, then the type text, with a middle dot between double spaces,
            // as in "/dev/ttyUSB0  ·  t3947-BS".
            QVERIFY2(text.startsWith(QString(row.port) + QString::fromUtf8("  \u00b7  ") + row.type_text),
                     qPrintable(text));
            QVERIFY2(text.contains("MCU " + info.mcu_ver) && text.contains("HW " + info.hd_ver) &&
                         text.contains("ZEK " + info.zek_ver),
                     qPrintable(text));
        }
        const QString tip = ident->toolTip();
        for (const QString &part :
             {info.port_name, info.dev_type_text, info.mcu_ver, info.hd_ver, info.zek_ver})
            QVERIFY2(tip.contains(part), qPrintable(tip));
        seen.append(ident->text());
    }
    // removeDuplicates returns how many entries it removed, so 0 means that the three title bars
    // all differ.
    QCOMPARE(seen.removeDuplicates(), 0);
}

void CardTest::unplug_while_idle_disconnects()
{
    // The port is a link the headset removes as it hangs up: a pty's number may be taken by
    // another program's new pty at once.
    QTemporaryDir dir;
    const QString link = dir.filePath("cradle");
    VirtualHeadset headset({"--device-type", "t3947-PU", "--link", link});
    QVERIFY(headset.ok());
    DevCardDialog card(make_info(1, link));
    card.show();
    QVERIFY(!card.is_disconnected());
    QVERIFY(child<QPushButton>(&card, "pb_SetCountryCode_Yes")->isEnabled());
    headset.unplug();
    // The card notices the lost port by itself, without any click, so the limit is stated in its
    // own check periods and not in a fixed time.
    QVERIFY(wait_until([&] { return card.is_disconnected(); }, 5 * DevCardDialog::kPresenceCheckMs));
    const QString text = child<QLabel>(&card, "lb_DevIdent")->text();
    QVERIFY2(text.contains(QString("已断开连接")) && !text.contains("MCU"), qPrintable(text));
    // These buttons start a configuration or an upgrade and are disabled on disconnect. Those that
    // only change pages stay enabled, as the clicks below show.
    for (const char *name : {"pb_SetCountryCode_Yes", "pb_MS_Master", "pb_MS_Slave",
                             "pb_UnknownDev_Chose_Yes", "pb_Upg_Yes", "pb_Upg_Yes_2"})
        QVERIFY2(!child<QPushButton>(&card, name)->isEnabled(), name);
    // the pages still move, nothing talks to the port
    click(&card, "pb_SetCountryCode_No");
    QCOMPARE(page(&card), int(DevCardDialog::kPageMain));
    click(&card, "pb_SlaveDev");
    QCOMPARE(page(&card), int(DevCardDialog::kPageMsSwitch));
    // A disabled button ignores the click, so no upgrade starts and the role page stays.
    QTest::mouseClick(child<QPushButton>(&card, "pb_MS_Master"), Qt::LeftButton);
    QCOMPARE(page(&card), int(DevCardDialog::kPageMsSwitch));
}

void CardTest::failure_page_names_the_cause_data()
{
    QTest::addColumn<QStringList>("headset");
    QTest::addColumn<QString>("hd_ver");
    QTest::addColumn<bool>("configure");
    // Both texts are beginnings and not whole lines, so a longer message still matches. $WORK and
    // %1 stand for the working directory and the port, which are known only at run time.
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("logged");
    QTest::newRow("package file missing")
        << QStringList{"--hw-ver", "HW2"} << "HW2" << false
        << "升级包文件夹缺失：$WORK/internal_upg/pkg/SLAVE_HEADSET/HW2/MCU（硬件版本“HW2”）"
        << "upgrade failed: package folder missing: $WORK/internal_upg/pkg/SLAVE_HEADSET/HW2/MCU (hardware "
           "version "
           "\"HW2\")";
    // a hardware version holding an escape sequence: never a folder name, and shown printable
    QTest::newRow("package folder of a hostile hardware version")
        << QStringList{"--hw-ver", "HW1"} << "HW\x1b[2J" << false
        << "升级包文件夹缺失：$WORK/internal_upg/pkg/SLAVE_HEADSET/HW.[2J/MCU（硬件版本“HW.[2J”）"
        << "upgrade failed: package folder missing: $WORK/internal_upg/pkg/SLAVE_HEADSET/HW.[2J/MCU "
           "(hardware "
           "version \"HW.[2J\")";
    QTest::newRow("silent file info")
        << QStringList{"--upg-no-answer", "A2"} << "HW1" << false << "设备未应答命令 0xA2"
        << "upgrade failed: the device did not answer command 0xA2";
    // The headset stays silent from the argument "A3:2" on, and the message has to name that
    // block: the first is answered and the second of two is not.
    QTest::newRow("silent block") << QStringList{"--upg-no-answer", "A3:2"} << "HW1" << false
                                  << "设备未应答命令 0xA3 (block 2 of 2)"
                                  << "upgrade failed: the device did not answer command 0xA3 (block 2 of 2)";
    QTest::newRow("unplug mid-burn") << QStringList{"--upg-hangup-block", "2"} << "HW1" << false
                                     << "串口 %1 出错"
                                     << "upgrade failed: port %1 failed (headset unplugged?)";
    QTest::newRow("configuration unanswered")
        << QStringList{"--e2-silent"} << "HW1" << true << "设备未应答命令 0xE2"
        << "configuration failed: the device did not answer command 0xE2";
    QTest::newRow("configuration refused")
        << QStringList{"--e2-status", "3"} << "HW1" << true << "设备拒绝了命令 0xE2（状态 3）"
        << "configuration failed: the device refused command 0xE2 (status 3)";
}

void CardTest::failure_page_names_the_cause()
{
    QFETCH(QStringList, headset);
    QFETCH(QString, hd_ver);
    QFETCH(bool, configure);
    QFETCH(QString, shown);
    QFETCH(QString, logged);
    // The row's arguments follow the common ones. The type is BS because these cards start as a
    // master, and the upgrade rows then change it to a slave, hence SLAVE_HEADSET in the expected
    // paths.
    VirtualHeadset device(QStringList{"--device-type", "t3947-BS", "--upg-restart", "0.2"} + headset);
    QVERIFY(device.ok());
    // The package folder is named in full.
    const QString work_dir = QDir::currentPath();
    // The port is filled in before the directory: done the other way round, a percent sign with a
    // digit in the directory's path would be taken for a place marker.
    shown = shown.arg(device.path()).replace("$WORK", work_dir);
    logged = logged.arg(device.path()).replace("$WORK", work_dir);
    LogCapture log;
    DevCardDialog card(make_info(0, device.path(), hd_ver));
    card.show();
    QLabel *cause = nullptr;
    if (configure) {
        cause = child<QLabel>(&card, "lb_Fail_Cause_Common");
        bool seen = false;
        // The configuration's failure page gives way to the question by itself, so the text is
        // checked at the moment the page appears. This also demands that the cause is set before
        // the page is switched.
        connect(child<QStackedWidget>(&card, "stackedWidget"), &QStackedWidget::currentChanged, &card,
                [&](int n) {
                    seen = seen || (n == DevCardDialog::kPageCommonFail && cause->text().startsWith(shown));
                });
        click(&card, "pb_SetCountryCode_Yes");
        QVERIFY(wait_until([&] { return page(&card) == DevCardDialog::kPageSetCountryCode; }, kFlowMs));
        QVERIFY2(seen, qPrintable(cause->text()));
    } else {
        // The upgrade's failure page stays until it is answered, so here the text can simply be
        // read after the wait.
        cause = child<QLabel>(&card, "lb_Upg_Fail_Cause");
        click(&card, "pb_SetCountryCode_No");
        click(&card, "pb_MasterDev");
        click(&card, "pb_MS_Slave");
        QVERIFY(wait_until([&] { return page(&card) == DevCardDialog::kPageUpgradeFail; }, kFlowMs));
        QVERIFY2(cause->text().startsWith(shown), qPrintable(cause->text()));
        // the question itself stays as it was
        QCOMPARE(child<QLabel>(&card, "lb_Upg_Notice_2")->text(), QString("升级失败！是否重新升级？"));
    }
    QVERIFY(!cause->isHidden());
    bool in_log = false;
    for (const QString &line : log.lines())
        in_log = in_log || line.startsWith(logged);
    QVERIFY2(in_log, qPrintable(logged));
}

// Each row names a page, a label on it and a text it has to hold. For the two progress values that
// is "100%", the widest text they reach.
void CardTest::labels_hold_their_text_data()
{
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("text");
    QTest::newRow("configure question") << 8 << "lb_SetCountryCode_Notice"
                                        << "配置耳机?";
    QTest::newRow("configure question, English") << 8 << "lb_SetCountryCode_Notice"
                                                 << "Configure the headset";
    QTest::newRow("retry question, English") << 3 << "lb_Upg_Notice_2"
                                             << "Upgrade failed! whether to upgrade again?";
    QTest::newRow("firmware version") << 0 << "lb_DevMcuVer"
                                      << "固件版本：PU-M1.0";
    QTest::newRow("progress value") << 2 << "lb_Upging_PgValue"
                                    << "100%";
    QTest::newRow("configuration progress") << 9 << "lb_PgValue_Common"
                                            << "100%";
    QTest::newRow("product name") << 0 << "lb_DevLogoName_CH"
                                  << "Lumeo C1";
}

void CardTest::labels_hold_their_text()
{
    // A label is as high as its font's line and as wide as a left-aligned text, so nothing
    // of the text is cut: not the descenders, not the lower strokes, not the "%".
    QFETCH(int, page);
    QFETCH(QString, label);
    QFETCH(QString, text);
    DevCardDialog card(make_info(1, "/dev/null"));
    card.show();
    card.show_page(page);
    QLabel *l = child<QLabel>(&card, qPrintable(label));
    // The text is only measured in the label's own font and never set on it, so the English texts
    // need no translator and "100%" needs no finished upgrade.
    const QFontMetrics fm(l->font());
    QVERIFY2(l->height() >= fm.height(), qPrintable(QString("%1 < %2").arg(l->height()).arg(fm.height())));
    QVERIFY2(l->width() >= fm.horizontalAdvance(text),
             qPrintable(QString("%1 < %2").arg(l->width()).arg(fm.horizontalAdvance(text))));
    if (page == 0 && label == "lb_DevMcuVer") {
        // the line under the version is as wide as the version text
        QWidget *line = child<QWidget>(&card, "label_4");
        // Uses the label's actual text and not the row's, as the line has to fit the version the
        // card really shows.
        QVERIFY(line->width() >= fm.horizontalAdvance(l->text()));
    }
}

// The class with Q_OBJECT is declared in this source file and not in a header, so the moc output
// is included below, after the full declaration.
QTEST_MAIN(CardTest)
#include "card_test.moc"
