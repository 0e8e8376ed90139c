// Settings store, its Base64 file coding and its editor, on real files in a scratch working
// directory ("./settings" below it), with the stored text checked against coreutils base64.

#include "filecodebase64.h"
#include "serial_helpers.h"
#include "settingmanage.h"
#include "settingsfiledialog.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

QByteArray read_all(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

void write_all(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

QByteArray coreutils_base64(const QByteArray &input)
{
    QProcess p;
    p.start("base64", {"-w0"});
    if (!p.waitForStarted(5000))
        return "base64 did not start";
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(5000))
        return "base64 did not finish";
    return p.readAllStandardOutput();
}

const QString kStored = "./settings/dDM5NDYuaW5p";
const QString kTmp = "./settings/tmp";

} // namespace

class SettingsTest : public QObject
{
    Q_OBJECT
  private:
    QTemporaryDir *dir = nullptr;
    QString old_cwd;

    void store(const QByteArray &ini) { write_all(kStored, ini.toBase64()); }

  private slots:
    void init()
    {
        old_cwd = QDir::currentPath();
        dir = new QTemporaryDir;
        QVERIFY(dir->isValid());
        QVERIFY(QDir::setCurrent(dir->path()));
        QVERIFY(QDir().mkdir("settings"));
    }
    void cleanup()
    {
        SettingManage::destroy_instance();
        QDir::setCurrent(old_cwd);
        delete dir;
    }

    void stored_name_is_fixed() { QCOMPARE(SettingManage::stored_file_path(), kStored); }

    void encode_matches_coreutils_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QByteArray>("text"); // what the encoding must carry
        QTest::newRow("length 0 mod 3") << QByteArray("[Config]\nLanguage=1\n") << QByteArray();
        QTest::newRow("length 1 mod 3, one pad") << QByteArray("[Config]\nLogo=1\n\n") << QByteArray();
        QTest::newRow("length 2 mod 3, two pads") << QByteArray("[Version]\nV=1.2\n") << QByteArray();
        QTest::newRow("UTF-8 text") << QByteArray("[Version]\nV=版本 3.1\n") << QByteArray();
        QTest::newRow("long text stays one line") << QByteArray(500, 'k') << QByteArray();
        QTest::newRow("bytes of every value") << [] {
            QByteArray b;
            for (int i = 0; i < 256; ++i)
                if (i != '\r')
                    b.append(static_cast<char>(i));
            return b;
        }() << QByteArray();
        // Text mode: carriage returns never reach the stored text.
        QTest::newRow("CR LF becomes LF")
            << QByteArray("[Config]\r\nLanguage=1\r\n") << QByteArray("[Config]\nLanguage=1\n");
    }
    void encode_matches_coreutils()
    {
        QFETCH(QByteArray, source);
        QFETCH(QByteArray, text);
        if (text.isNull())
            text = source;
        write_all("src.ini", source);
        FileCodeBase64::encode_file("src.ini", "out.b64");
        QCOMPARE(read_all("out.b64"), coreutils_base64(text));
        FileCodeBase64::decode_file("out.b64", "back.ini");
        QCOMPARE(read_all("back.ini"), text);
    }

    void decode_skips_foreign_characters_data()
    {
        QTest::addColumn<QByteArray>("encoded");
        QTest::addColumn<QByteArray>("decoded");
        QTest::newRow("plain") << QByteArray("W0NdCkE9MQo=") << QByteArray("[C]\nA=1\n");
        QTest::newRow("line breaks of base64 -w")
            << QByteArray("W0Nd\nCkE9\r\nMQo=\n") << QByteArray("[C]\nA=1\n");
        QTest::newRow("foreign characters") << QByteArray("W0N*d C-k~E9!MQo=") << QByteArray("[C]\nA=1\n");
        QTest::newRow("padding in the middle is skipped")
            << QByteArray("QQ==QUJD") << QByteArray("A\x04\x14$");
        QTest::newRow("nothing decodable") << QByteArray("*** ###\n") << QByteArray();
    }
    void decode_skips_foreign_characters()
    {
        QFETCH(QByteArray, encoded);
        QFETCH(QByteArray, decoded);
        write_all("in.b64", encoded);
        FileCodeBase64::decode_file("in.b64", "out.ini");
        QCOMPARE(read_all("out.ini"), decoded);
    }

    void missing_or_empty_source_leaves_destination()
    {
        write_all("dst", "keep");
        FileCodeBase64::encode_file("absent", "dst");
        FileCodeBase64::decode_file("absent", "dst");
        write_all("empty", "");
        FileCodeBase64::encode_file("empty", "dst");
        FileCodeBase64::decode_file("empty", "dst");
        QCOMPARE(read_all("dst"), QByteArray("keep"));
    }

    // A process that dies while it writes the stored file leaves the old stored file whole.
    // The child is stopped by the kernel (SIGXFSZ) once its write passes a file-size limit.
    void death_during_write_keeps_old_file()
    {
        const QByteArray old_text("[Config]\nLanguage=1\n");
        store(old_text);
        const QByteArray before = read_all(kStored);
        QByteArray big("[Version]\nV=");
        big.append(QByteArray(64 * 1024, 'v'));
        write_all("big.ini", big);
        fflush(nullptr);
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            const rlimit limit{4096, 4096};
            setrlimit(RLIMIT_FSIZE, &limit);
            FileCodeBase64::encode_file("big.ini", kStored);
            _exit(0);
        }
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ, "the child was not stopped mid-write");
        QCOMPARE(read_all(kStored), before);
        SettingManage *s = SettingManage::get_instance();
        QCOMPARE(s->get_value("Config/Language").toInt(), 1);
    }

    void missing_store_falls_back_everywhere()
    {
        SettingManage *s = SettingManage::get_instance();
        QVERIFY(!SettingManage::is_file_valid());
        for (const char *key : {"Config/Language", "Config/Logo", "Config/MS_Func", "Version/V",
                                "Config/UpgPath", "Config/CountryCodeChose", "Config/ZEKNvsDefaultFlag"})
            QVERIFY2(!s->get_value(key).isValid(), key);
        QCOMPARE(SettingManage::int_value("Config/Language"), 0);
        QCOMPARE(SettingManage::text_value("Version/V"), QString());
        QCOMPARE(SettingManage::hex_byte_value("CountryCode/" +
                                               SettingManage::text_value("Config/CountryCodeChose")),
                 uint8_t(0));
        QCOMPARE(SettingManage::dec_byte_value("Config/ZEKNvsDefaultFlag"), uint8_t(0));
        SettingManage::destroy_instance();
        QVERIFY(!QFile::exists(kStored));
        QVERIFY(!QFile::exists(kTmp));
    }

    void empty_or_renamed_store_is_invalid()
    {
        write_all(kStored, "");
        SettingManage::get_instance();
        QVERIFY(!SettingManage::is_file_valid());
        SettingManage::destroy_instance();
        QVERIFY(QFile::rename(kStored, "./settings/t3946.ini"));
        store("[Config]\nLanguage=1\n");
        QVERIFY(QFile::rename(kStored, "./settings/renamed"));
        QCOMPARE(SettingManage::get_instance()->get_value("Config/Language"), QVariant());
        QVERIFY(!SettingManage::is_file_valid());
    }

    void key_conversions_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("want"); // int_value, or the byte for CountryCode/ and ZEKNvs keys
        QTest::newRow("language 1") << QByteArray("[Config]\nLanguage=1\n") << "Config/Language" << 1;
        QTest::newRow("language text") << QByteArray("[Config]\nLanguage=abc\n") << "Config/Language" << 0;
        QTest::newRow("logo missing") << QByteArray("[Config]\nLanguage=1\n") << "Config/Logo" << 0;
        QTest::newRow("country 1FF -> FF")
            << QByteArray("[Config]\nCountryCodeChose=EU\n[CountryCode]\nEU=1FF\n") << "country" << 0xFF;
        QTest::newRow("country 0x26")
            << QByteArray("[Config]\nCountryCodeChose=US\n[CountryCode]\nUS=26\n") << "country" << 0x26;
        QTest::newRow("country not hex")
            << QByteArray("[Config]\nCountryCodeChose=EU\n[CountryCode]\nEU=zz\n") << "country" << 0;
        QTest::newRow("country entry missing")
            << QByteArray("[Config]\nCountryCodeChose=JP\n[CountryCode]\nEU=12\n") << "country" << 0;
        QTest::newRow("nvs flag 257 -> 1")
            << QByteArray("[Config]\nZEKNvsDefaultFlag=257\n") << "Config/ZEKNvsDefaultFlag" << 1;
        QTest::newRow("nvs flag is decimal")
            << QByteArray("[Config]\nZEKNvsDefaultFlag=10\n") << "Config/ZEKNvsDefaultFlag" << 10;
        QTest::newRow("nvs flag not a number")
            << QByteArray("[Config]\nZEKNvsDefaultFlag=1A\n") << "Config/ZEKNvsDefaultFlag" << 0;
    }
    void key_conversions()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, key);
        QFETCH(int, want);
        store(ini);
        int got;
        if (key == "country")
            got = SettingManage::hex_byte_value("CountryCode/" +
                                                SettingManage::text_value("Config/CountryCodeChose"));
        else if (key == "Config/ZEKNvsDefaultFlag")
            got = SettingManage::dec_byte_value(key);
        else
            got = SettingManage::int_value(key);
        QCOMPARE(got, want);
        QVERIFY(SettingManage::is_file_valid());
    }

    void text_values()
    {
        store("[Version]\nV=版本 2.0\n[Config]\nUpgPath=V2_0\n");
        QCOMPARE(SettingManage::text_value("Version/V"), QString("版本 2.0"));
        QCOMPARE(SettingManage::text_value("Config/UpgPath"), QString("V2_0"));
    }

    // The store writes the same text back with LF line ends and removes its temporary file.
    void teardown_writes_back_and_tidies()
    {
        store("[Config]\nLanguage=1\nLogo=1\n");
        const QByteArray before = read_all(kStored);
        SettingManage::get_instance()->get_value("Config/Logo");
        QVERIFY(QFile::exists(kTmp));
        SettingManage::destroy_instance();
        QVERIFY(!QFile::exists(kTmp));
        QCOMPARE(read_all(kStored), before);
        QVERIFY(!SettingManage::is_file_valid());
    }

    void lookups_from_threads()
    {
        store("[Config]\nLanguage=1\n");
        std::vector<int> got(4, -1);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < got.size(); ++i)
            threads.emplace_back([&got, i] {
                int sum = 0;
                for (int k = 0; k < 200; ++k)
                    sum += SettingManage::int_value("Config/Language");
                got[i] = sum;
            });
        for (std::thread &t : threads)
            t.join();
        QCOMPARE(got, std::vector<int>(4, 200));
    }

    void editor_with_no_store_is_empty_and_save_creates_it()
    {
        QPointer<SettingsFileDialog> d = new SettingsFileDialog;
        d->setAttribute(Qt::WA_DeleteOnClose);
        auto *text = d->findChild<QPlainTextEdit *>("txed_File");
        QVERIFY(text);
        QCOMPARE(text->toPlainText(), QString());
        text->setPlainText("[Config]\nLanguage=1\n");
        d->findChild<QPushButton *>("pb_SaveFile")->click();
        QCOMPARE(read_all(kStored), coreutils_base64("[Config]\nLanguage=1\n"));
        QVERIFY(!QFile::exists(kTmp));
        QTRY_VERIFY(d.isNull());
    }

    // A fresh working folder: the first save creates the settings folder with the stored file.
    void editor_save_creates_the_settings_folder()
    {
        QVERIFY(QDir("settings").removeRecursively());
        SettingsFileDialog d;
        d.findChild<QPlainTextEdit *>("txed_File")->setPlainText("[Config]\nLanguage=1\n");
        d.findChild<QPushButton *>("pb_SaveFile")->click();
        QCOMPARE(read_all(kStored), coreutils_base64("[Config]\nLanguage=1\n"));
        QVERIFY(!QFile::exists(kTmp));
        QCOMPARE(SettingManage::int_value("Config/Language"), 1);
    }

    // A stored file that is not Base64 is read as far as its decoding goes, but neither the
    // store's teardown nor the editor's cancel replaces it with the encoding of that decoding;
    // only the editor's save does.
    void unreadable_store_is_kept_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<bool>("readable");
        QTest::newRow("plain ini text") << QByteArray("[Config]\nLanguage=1\n") << false;
        QTest::newRow("foreign characters inside") << QByteArray("W0N*dCkE9MQo=") << false;
        QTest::newRow("padding in the middle") << QByteArray("QQ==QUJD") << false;
        QTest::newRow("bits the decoding drops") << QByteArray("QR==") << false;
        QTest::newRow("missing padding") << QByteArray("W0NdCkE9MQ") << false;
        QTest::newRow("one line") << QByteArray("W0NdCkE9MQo=") << true;
        QTest::newRow("lines of base64 -w, CR LF") << QByteArray("W0Nd\r\nCkE9\nMQo=\n") << true;
    }
    void unreadable_store_is_kept()
    {
        QFETCH(QByteArray, stored);
        QFETCH(bool, readable);
        const QString not_readable =
            QString("settings file \"%1\" is not valid Base64, not readable: it is kept as it is")
                .arg(kStored);
        write_all(kStored, stored);
        LogCapture log;
        // The store reads what it can; its teardown writes nothing back.
        SettingManage::get_instance()->get_value("Config/Language");
        QVERIFY(QFile::exists(kTmp));
        SettingManage::destroy_instance();
        QCOMPARE(read_all(kStored), stored);
        QVERIFY(!QFile::exists(kTmp));
        QCOMPARE(LogCapture::count_trace(not_readable), readable ? 0 : 1);
        // The editor's cancel rewrites only a readable file (as one line of the same text).
        {
            SettingsFileDialog d;
            d.findChild<QPlainTextEdit *>("txed_File")->setPlainText("[Config]\nLanguage=0\n");
            d.findChild<QPushButton *>("pb_Cancle")->click();
        }
        QCOMPARE(read_all(kStored), readable ? coreutils_base64(QByteArray::fromBase64(stored)) : stored);
        QVERIFY(!QFile::exists(kTmp));
        // A save is the operator's choice: the typed text replaces whatever the file held.
        {
            SettingsFileDialog d;
            d.findChild<QPlainTextEdit *>("txed_File")->setPlainText("[Config]\nLanguage=0\n");
            d.findChild<QPushButton *>("pb_SaveFile")->click();
        }
        QCOMPARE(read_all(kStored), coreutils_base64("[Config]\nLanguage=0\n"));
        QVERIFY(!QFile::exists(kTmp));
    }

    void editor_destroys_the_store_and_shows_the_text()
    {
        store("[Config]\nLanguage=1\n");
        QCOMPARE(SettingManage::int_value("Config/Language"), 1);
        SettingsFileDialog d;
        QVERIFY(!SettingManage::is_file_valid());
        QCOMPARE(d.findChild<QPlainTextEdit *>("txed_File")->toPlainText(),
                 QString("[Config]\nLanguage=1\n"));
        d.close();
    }

    void empty_save_leaves_store_unchanged()
    {
        store("[Config]\nLogo=1\n");
        const QByteArray before = read_all(kStored);
        SettingsFileDialog d;
        d.findChild<QPlainTextEdit *>("txed_File")->clear();
        d.findChild<QPushButton *>("pb_SaveFile")->click();
        QCOMPARE(read_all(kStored), before);
        QVERIFY(!QFile::exists(kTmp));
    }

    void cancel_and_escape_rewrite_the_same_content_data()
    {
        QTest::addColumn<bool>("escape");
        QTest::newRow("cancel button") << false;
        QTest::newRow("escape key") << true;
    }
    void cancel_and_escape_rewrite_the_same_content()
    {
        QFETCH(bool, escape);
        store("[Config]\r\nLanguage=1\r\n[Version]\r\nV=3\r\n");
        SettingsFileDialog d;
        d.show();
        d.findChild<QPlainTextEdit *>("txed_File")->setPlainText("[Config]\nLanguage=0\n");
        QFile::remove(kStored); // shows that closing writes the stored file again
        if (escape)
            QTest::keyClick(&d, Qt::Key_Escape);
        else
            d.findChild<QPushButton *>("pb_Cancle")->click();
        QVERIFY(!d.isVisible());
        // The edit is dropped; the CR LF of the old text became LF.
        QCOMPARE(read_all(kStored), coreutils_base64("[Config]\nLanguage=1\n[Version]\nV=3\n"));
        QVERIFY(!QFile::exists(kTmp));
    }

    // A lookup while the editor is open re-creates the store from the stored file as it was;
    // the temporary file then belongs to that store and survives the editor's close.
    void lookup_while_editor_open()
    {
        store("[Config]\nLanguage=1\n");
        SettingsFileDialog d;
        auto *text = d.findChild<QPlainTextEdit *>("txed_File");
        text->setPlainText("[Config]\nLanguage=0\nLogo=1\n");
        QCOMPARE(SettingManage::int_value("Config/Language"), 1);
        QVERIFY(SettingManage::is_file_valid());
        d.findChild<QPushButton *>("pb_SaveFile")->click();
        QVERIFY(QFile::exists(kTmp));
        QCOMPARE(read_all(kStored), coreutils_base64("[Config]\nLanguage=0\nLogo=1\n"));
        SettingManage::destroy_instance();
        QVERIFY(!QFile::exists(kTmp));
        QCOMPARE(read_all(kStored), coreutils_base64("[Config]\nLanguage=0\nLogo=1\n"));
    }

    void form_and_english_texts()
    {
        SettingsFileDialog d;
        QCOMPARE(d.size(), QSize(818, 722));
        QCOMPARE(d.windowTitle(), QString("Dialog"));
        QCOMPARE(d.findChild<QPushButton *>("pb_SaveFile")->text(), QString("保存"));
        QCOMPARE(d.findChild<QPushButton *>("pb_Cancle")->text(), QString("取消"));
        QVERIFY(d.findChild<QPlainTextEdit *>("txed_File")->styleSheet().contains("新宋体"));
        d.close();
        Q_INIT_RESOURCE(headset);
        QTranslator tr;
        QVERIFY(tr.load(":/tr/qnote_EN.qm"));
        qApp->installTranslator(&tr);
        SettingsFileDialog en;
        QCOMPARE(en.findChild<QPushButton *>("pb_SaveFile")->text(), QString("Save"));
        QCOMPARE(en.findChild<QPushButton *>("pb_Cancle")->text(), QString("Quit"));
        en.close();
        qApp->removeTranslator(&tr);
    }
};

QTEST_MAIN(SettingsTest)
#include "settings_test.moc"
