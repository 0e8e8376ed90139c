// The upgrade package: version list lookups, image path getters and the folder-name check
// for hardware versions, on a package tree in a scratch folder.

#include "serial_helpers.h"
#include "settingmanage.h"
#include "upgvermanage.h"
#include "workers_fixture.h"

#include <QtTest>

namespace
{

// clang-format off
const QByteArray kVersionList = "[upgrade]\n"
                                "list=HWA%HWLONG%HWB%\n"
                                "[HWA]\n"
                                "PU_MCU_APP=PA1\nPU_ZEK_APP=PZA1\nBS_MCU_APP=BA1\nBS_ZEK_APP=BZA1\n"
                                "[HWLONG]\n"
                                "PU_MCU_APP=V1234567890123456\nPU_ZEK_APP=PZL\nBS_MCU_APP=BL\nBS_ZEK_APP=BZL\n"
                                "[HWB]\n"
                                "PU_MCU_APP=PB1\nPU_ZEK_APP=PZB1\nBS_MCU_APP=BB1\nBS_ZEK_APP=BZB1\n"
                                // The trailing "%" adds an empty name; its keys are "/PU_MCU_APP"...
                                "[General]\n"
                                "PU_MCU_APP=PF1\nPU_ZEK_APP=PZF1\nBS_MCU_APP=BF1\nBS_ZEK_APP=BZF1\n";
// clang-format on

const QString kRoot = QStringLiteral(".//internal_upg/pkg");

enum Getter { kMcu, kZek, kPreloader, kFlashloader };

QString call_getter(int getter, const QString &hd_ver, int dev_type)
{
    UpgVerManage *m = UpgVerManage::get_instance();
    switch (getter) {
    case kMcu:
        return m->get_internal_upg_mcu_file(hd_ver, dev_type);
    case kZek:
        return m->get_internal_upg_zek_file(hd_ver, dev_type);
    case kPreloader:
        return m->get_internal_upg_zek_preloader_file(hd_ver, dev_type);
    default:
        return m->get_internal_upg_zek_flashloader_file(hd_ver, dev_type);
    }
}

const char *getter_name(int getter)
{
    static const char *names[] = {"get_internal_upg_mcu_file", "get_internal_upg_zek_file",
                                  "get_internal_upg_zek_preloader_file",
                                  "get_internal_upg_zek_flashloader_file"};
    return names[getter];
}

} // namespace

class UpgVerManageTest : public QObject
{
    Q_OBJECT

    ScratchDir *scratch = nullptr;

    static void use_package(const QString &upg_path)
    {
        UpgVerManage::destroy_instance();
        ScratchDir::set_settings("[Config]\nUpgPath=" + upg_path.toUtf8() + "\n");
    }

  private slots:
    void initTestCase()
    {
        scratch = new ScratchDir;
        ScratchDir::put_file("internal_upg/pkg/T3946_upg.ini", kVersionList);
        const QString slave = "internal_upg/pkg/SLAVE_HEADSET/";
        ScratchDir::put_file(slave + "HWA/MCU/b.bin", "b");
        ScratchDir::put_file(slave + "HWA/MCU/A.bin", "A");
        ScratchDir::put_file(slave + "HWA/ZEK/fw.spihex", ":00000001FF\n");
        ScratchDir::put_file(slave + "HWA/ZEK/pre_loader.bin", "p");
        ScratchDir::put_file(slave + "HWA/ZEK/flash_loader.bin", "f");
        ScratchDir::put_file("internal_upg/pkg/MASTER_HEADSET/HWA/ZEK/flash_loader.bin", "f");
        // Images a hardware version such as "..", "." or "" would reach if it were used
        // as a folder name unchecked.
        ScratchDir::put_file("internal_upg/pkg/MCU/trap.bin", "t");
        ScratchDir::put_file(slave + "MCU/trap.bin", "t");
        use_package("pkg");
    }

    void cleanupTestCase()
    {
        UpgVerManage::destroy_instance();
        delete scratch;
    }

    void version_lookup_data()
    {
        // clang-format off
        QTest::addColumn<QString>("hd_ver");
        QTest::addColumn<int>("dev_type");
        QTest::addColumn<QString>("app");
        QTest::addColumn<QString>("zek");
        // Both HWA and HWB occur in the device's text: the first in list order wins.
        QTest::newRow("first match in list order") << "HWB+HWA" << 1 << "PA1" << "PZA1";
        QTest::newRow("master fields") << "HWA" << 0 << "BA1" << "BZA1";
        QTest::newRow("name as a substring") << "X-HWB-2" << 1 << "PB1" << "PZB1";
        // The empty name occurs in every text: it catches what no other entry matches.
        QTest::newRow("empty-name fallback") << "HWX" << 1 << "PF1" << "PZF1";
        QTest::newRow("match is case-sensitive") << "hwa" << 0 << "BF1" << "BZF1";
        QTest::newRow("type 2 gets the placeholder") << "HWA" << 2 << "V0.0.0.0" << "V0.0.0.0";
        // A version of 17 bytes does not fit its field: the entry is left out as a whole,
        // so the lookup falls through to the next match instead of a cut version.
        QTest::newRow("entry that does not fit") << "HWLONG" << 1 << "PF1" << "PZF1";
        // clang-format on
    }

    void version_lookup()
    {
        QFETCH(QString, hd_ver);
        QFETCH(int, dev_type);
        QFETCH(QString, app);
        QFETCH(QString, zek);
        UpgVerManage *m = UpgVerManage::get_instance();
        QCOMPARE(m->get_upg_app_ver(hd_ver, dev_type), app);
        QCOMPARE(m->get_upg_zek_ver(hd_ver, dev_type), zek);
    }

    void image_paths_data()
    {
        // clang-format off
        QTest::addColumn<int>("getter");
        QTest::addColumn<QString>("hd_ver");
        QTest::addColumn<int>("dev_type");
        QTest::addColumn<QString>("path");   // expected result, empty: missing
        QTest::addColumn<QString>("logged"); // message start of the getter's log line
        const QString slave = kRoot + "/SLAVE_HEADSET/HWA";
        const QString master = kRoot + "/MASTER_HEADSET/HWA";
        // b.bin and A.bin: names are ordered ignoring case.
        QTest::newRow("mcu, case-insensitive order")
            << int(kMcu) << "HWA" << 1 << slave + "/MCU/A.bin" << "file exist, path = ";
        QTest::newRow("radio image") << int(kZek) << "HWA" << 1 << slave + "/ZEK/fw.spihex"
                                     << "file exist, path = ";
        QTest::newRow("preloader") << int(kPreloader) << "HWA" << 1 << slave + "/ZEK/pre_loader.bin"
                                   << "file exist, path = ";
        QTest::newRow("flash loader") << int(kFlashloader) << "HWA" << 1 << slave + "/ZEK/flash_loader.bin"
                                      << "file exist, path = ";
        QTest::newRow("no radio image beside the flash loader")
            << int(kZek) << "HWA" << 0 << QString() << QString("file not exist, path =  \"%1/ZEK/\"").arg(master);
        QTest::newRow("missing folder") << int(kMcu) << "HWA" << 0 << QString()
                                        << QString("file not exist, path =  \"%1/MCU/\"").arg(master);
        QTest::newRow("unknown hardware version") << int(kMcu) << "HW9" << 1 << QString()
                                                  << "file not exist, path = ";
        for (int g : {kMcu, kZek, kPreloader, kFlashloader})
            QTest::addRow("type 2, %s", getter_name(g)) << g << "HWA" << 2 << QString() << "Unknown Dev Type";
        // clang-format on
    }

    void image_paths()
    {
        QFETCH(int, getter);
        QFETCH(QString, hd_ver);
        QFETCH(int, dev_type);
        QFETCH(QString, path);
        QFETCH(QString, logged);
        LogCapture log;
        QCOMPARE(call_getter(getter, hd_ver, dev_type), path);
        QCOMPARE(LogCapture::count_trace_from(getter_name(getter), logged), 1);
    }

    // The hardware version comes from the device and names a folder: anything but a plain
    // folder name is refused before the file system is asked.
    void unsafe_hardware_version_data()
    {
        // clang-format off
        QTest::addColumn<QString>("hd_ver");
        QTest::addRow("empty, would list SLAVE_HEADSET//MCU/") << QString();
        QTest::addRow("dot, would list SLAVE_HEADSET/./MCU/") << ".";
        QTest::addRow("dot dot, would leave the role folder") << "..";
        QTest::addRow("slash, resolves to HWA") << "HWA/../HWA";
        QTest::addRow("backslash") << "..\\HWA";
        QTest::addRow("line feed") << "HW\nA";
        QTest::addRow("control character") << QString("HW") + QChar(0x01) + "A";
        QTest::addRow("delete character") << QString("HW") + QChar(0x7f) + "A";
        // clang-format on
    }

    void unsafe_hardware_version()
    {
        QFETCH(QString, hd_ver);
        LogCapture log;
        for (int g : {kMcu, kZek, kPreloader, kFlashloader})
            QCOMPARE(call_getter(g, hd_ver, 1), QString());
        QCOMPARE(LogCapture::count_trace_from(getter_name(kMcu), "file not exist, path = "), 1);
        // Not the refused text as such: the folder it would have named.
        const QStringList lines = LogCapture::lines();
        const bool names_folder = std::any_of(lines.cbegin(), lines.cend(),
                                              [](const QString &l) { return l.contains("/SLAVE_HEADSET/"); });
        QVERIFY(names_folder);
        QVERIFY(!UpgVerManage::hd_ver_is_safe(hd_ver));
    }

    void version_match_rule_data()
    {
        // clang-format off
        QTest::addColumn<QString>("offered");
        QTest::addColumn<QString>("reported");
        QTest::addColumn<bool>("current");
        QTest::newRow("equal") << "V1.2.0" << "V1.2.0" << true;
        QTest::newRow("offered text contains the reported one") << "HS-V1.2.0-rel" << "V1.2.0" << true;
        QTest::newRow("older on the device") << "V1.3.0" << "V1.2.0" << false;
        QTest::newRow("newer on the device, never ordered") << "V1.2.0" << "V1.3.0" << false;
        QTest::newRow("case matters") << "v1.2.0" << "V1.2.0" << false;
        QTest::newRow("change of role forces the upgrade") << "V1.2.0" << "V0.0.0.0" << false;
        QTest::newRow("empty report is current") << "V1.2.0" << "" << true;
        QTest::newRow("nothing offered") << "" << "V1.2.0" << false;
        QTest::newRow("both empty") << "" << "" << true;
        // clang-format on
    }

    void version_match_rule()
    {
        QFETCH(QString, offered);
        QFETCH(QString, reported);
        QFETCH(bool, current);
        QCOMPARE(UpgVerManage::version_is_current(offered, reported), current);
    }

    // Without a version list every lookup is empty; without an empty name nothing falls back.
    void missing_list_and_no_fallback()
    {
        ScratchDir::put_file("internal_upg/strict/T3946_upg.ini",
                             "[upgrade]\nlist=HWA\n[HWA]\nPU_MCU_APP=PA1\n");
        use_package("strict");
        QCOMPARE(UpgVerManage::get_instance()->get_upg_app_ver("HWA", 1), QString("PA1"));
        QCOMPARE(UpgVerManage::get_instance()->get_upg_zek_ver("HWA", 1), QString());
        QCOMPARE(UpgVerManage::get_instance()->get_upg_app_ver("HWX", 1), QString());

        use_package("nothing_here");
        QCOMPARE(UpgVerManage::get_instance()->get_internal_upg_config_path(), QString());
        QCOMPARE(UpgVerManage::get_instance()->get_upg_app_ver("HWA", 1), QString());
        use_package("pkg");
    }

    // "Config/UpgPath" names one folder below internal_upg/ by the hardware version's rule:
    // a path that would reach another package, or one outside the working folder, gives no
    // version list and no image.
    void unsafe_package_path_data()
    {
        // clang-format off
        QTest::addColumn<QString>("upg_path");
        QTest::addRow("dot dot, reaches outside/ beside internal_upg/") << "../outside";
        QTest::addRow("dot dot alone") << "..";
        QTest::addRow("dot, the internal upgrade folder itself") << ".";
        QTest::addRow("slash, resolves to pkg") << "pkg/../pkg";
        // The ini text escapes: "\\\\" is one backslash, "\\n" a line feed.
        QTest::addRow("backslash") << "..\\\\outside";
        QTest::addRow("line feed") << "pk\\ng";
        QTest::addRow("control character") << QString("pk") + QChar(0x1b) + "g";
        // clang-format on
    }

    void unsafe_package_path()
    {
        QFETCH(QString, upg_path);
        ScratchDir::put_file("outside/T3946_upg.ini", "[upgrade]\nlist=HWA\n[HWA]\nPU_MCU_APP=OUT\n");
        ScratchDir::put_file("outside/SLAVE_HEADSET/HWA/MCU/out.bin", "o");
        ScratchDir::put_file("internal_upg/T3946_upg.ini", "[upgrade]\nlist=HWA\n[HWA]\nPU_MCU_APP=TOP\n");
        ScratchDir::put_file("internal_upg/SLAVE_HEADSET/HWA/MCU/top.bin", "t");
        LogCapture log;
        use_package(upg_path);
        UpgVerManage *m = UpgVerManage::get_instance();
        QCOMPARE(m->get_upg_app_ver("HWA", 1), QString());
        for (int g : {kMcu, kZek, kPreloader, kFlashloader})
            QCOMPARE(call_getter(g, "HWA", 1), QString());
        const QString refused = "Config/UpgPath is not a plain folder name, no upgrade package is used:";
        QCOMPARE(LogCapture::count_trace_from("get_internal_upg_config_path", refused), 1);
        QCOMPARE(LogCapture::count_trace_from("get_internal_upg_config_path", "file not exist, path = "), 1);
        QCOMPARE(LogCapture::count_trace_from(getter_name(kMcu), refused), 1);
        QCOMPARE(LogCapture::count_trace_from(getter_name(kMcu), "file not exist, path = "), 1);
        QVERIFY(!UpgVerManage::upg_path_is_safe(SettingManage::text_value("Config/UpgPath")));
        use_package("pkg");
    }

    // An empty package path leaves two doubled slashes in the list path; it is still found.
    void empty_package_path()
    {
        ScratchDir::put_file("internal_upg/T3946_upg.ini", "[upgrade]\nlist=HWA\n[HWA]\nBS_MCU_APP=R1\n");
        use_package(QString());
        QCOMPARE(UpgVerManage::get_instance()->get_internal_upg_config_path(),
                 QString(".//internal_upg//T3946_upg.ini"));
        QCOMPARE(UpgVerManage::get_instance()->get_upg_app_ver("HWA", 0), QString("R1"));
        use_package("pkg");
    }
};

QTEST_GUILESS_MAIN(UpgVerManageTest)
#include "upgvermanage_test.moc"
