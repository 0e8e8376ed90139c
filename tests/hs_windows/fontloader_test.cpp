// The font loader: registration on first demand, the retry after a failed load, the log
// lines, and removal. The test places the "Font" folder beside its own program itself.

#include "hs_fixture.h"
#include "myfontloader.h"

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QtTest>

class FontLoaderTest : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void cleanupTestCase();
    void missing_folder_then_retry();
    void unknown_weight_and_unloaded_removal();

  private:
    QString font_dir;
};

void FontLoaderTest::initTestCase()
{
    font_dir = QCoreApplication::applicationDirPath() + "/Font";
    QDir(font_dir).removeRecursively();
}

void FontLoaderTest::cleanupTestCase()
{
    MyFontLoader::destroy_instance();
    QDir(font_dir).removeRecursively();
}

void FontLoaderTest::missing_folder_then_retry()
{
    const QString built = qEnvironmentVariable("BUILD_DIR") + "/bin/Font";
    if (!QFile::exists(built + "/SourceHanSansCN-Regular.otf"))
        QSKIP("the build copied no fonts (fonts-noto-cjk missing)");
    MyFontLoader *loader = MyFontLoader::get_instance();
    {
        LogCapture log;
        QCOMPARE(loader->get_font_id(MyFontLoader::kRegular), -1);
        QCOMPARE(log.count("FontId_R:-1"), 1);
        QCOMPARE(log.count("Font/PingFang Regular.otf"), 1);
    }
    QVERIFY(QDir().mkpath(font_dir));
    for (const char *name :
         {"SourceHanSansCN-Regular.otf", "SourceHanSansCN-Bold.otf", "SourceHanSansCN-Medium.otf"})
        QVERIFY(QFile::link(built + "/" + name, font_dir + "/" + name));

    // the failed load is tried again; afterwards the stored id is only logged
    LogCapture log;
    const int id = loader->get_font_id(MyFontLoader::kRegular);
    QVERIFY(id >= 0);
    QVERIFY(!QFontDatabase::applicationFontFamilies(id).isEmpty());
    QCOMPARE(loader->get_font_id(MyFontLoader::kRegular), id);
    QCOMPARE(log.count(QString("FontId_R:%1").arg(id)), 2);
    QCOMPARE(log.count("Font/PingFang Regular.otf"), 1);

    const int bold = loader->get_font_id(MyFontLoader::kBold);
    QVERIFY(bold >= 0 && bold != id);
    QCOMPARE(log.count("Font/PINGFANG BOLD.TTF"), 1);

    QVERIFY(loader->remove_font(MyFontLoader::kRegular));
    QCOMPARE(log.count(QString("Remove FontId_R:%1").arg(id)), 1);
    QVERIFY(QFontDatabase::applicationFontFamilies(id).isEmpty());
    // the destructor removes what is still registered
    MyFontLoader::destroy_instance();
    QCOMPARE(log.count(QString("Remove FontId_B:%1").arg(bold)), 1);
    QCOMPARE(log.count("Remove FontId_M"), 0);
}

void FontLoaderTest::unknown_weight_and_unloaded_removal()
{
    MyFontLoader *loader = MyFontLoader::get_instance();
    LogCapture log;
    QCOMPARE(loader->get_font_id(3), -1);
    QCOMPARE(loader->get_font_id(-1), -1);
    QVERIFY(!loader->remove_font(3));
    QVERIFY(loader->remove_font(MyFontLoader::kMedium)); // never loaded: nothing to remove
    QCOMPARE(log.lines().size(), 0);
}

QTEST_MAIN(FontLoaderTest)
#include "fontloader_test.moc"
