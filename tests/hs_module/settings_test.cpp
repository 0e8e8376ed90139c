// Settings store and its Base64 file coding, on real files in a scratch working directory
// ("./settings" below it), with the stored text checked against coreutils base64. The editor's
// tests are in tests/hs_app.

#include "filecodebase64.h"
#include "serial_helpers.h"
#include "settingmanage.h"
#include "settings_files.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Runs the Base64 file coder and the settings store on real files. init() and cleanup() run around
// every test function and every data row and give each its own working directory, so the relative
// paths of the helpers and of the store meet in the same fresh "settings" folder. A test that
// needs a stored file writes it before its first lookup, because that lookup creates the one
// shared store. Dropping the scratch directory destroys the store too, so nothing carries over to
// the next row.
class SettingsTest : public QObject
{
    Q_OBJECT
  private:
    // Held by pointer because Qt Test runs all functions on one SettingsTest object: the directory
    // has to end in cleanup(), not with the object.
    std::unique_ptr<SettingsScratch> scratch;

  private slots:
    void init()
    {
        // reset() builds the new scratch before it deletes an old one, so the pointer must be
        // empty here. Otherwise the old destructor would run last and switch the process out of
        // the new directory.
        scratch.reset(new SettingsScratch);
        // A failure here makes Qt Test skip the test function, so it does not go on to write
        // relative paths into some other directory.
        QVERIFY(scratch->ok());
    }
    // The scratch destructor destroys the store before it changes the directory back: the store's
    // write-back goes to a relative path and still needs the scratch directory.
    void cleanup() { scratch.reset(); }

    void stored_name_is_fixed() { QCOMPARE(SettingManage::stored_file_path(), kStored); }

    void encode_matches_coreutils_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QByteArray>("text"); // what the encoding must carry
        QTest::newRow("length 0 mod 3") << QByteArray("[Config]\nLanguage=1\n") << QByteArray();
        QTest::newRow("length 1 mod 3, one pad") << QByteArray("[Config]\nLogo=1\n\n") << QByteArray();
        QTest::newRow("length 2 mod 3, two pads") << QByteArray("[Version]\nV=1.2\n") << QByteArray();
        QTest::newRow("UTF-8 text") << QByteArray("[Version]\nV=版本 3.1\n") << QByteArray();
        // 500 bytes make 167 groups, 668 characters. base64 -w0 does not wrap, so a line break in
        // the encoder's output would show as a mismatch.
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
        // A null text stands for "same as the source"; isNull() instead of isEmpty() leaves a row
        // free to expect an empty, non-null text.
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
        // '-' counts as foreign too, although the URL-safe alphabet uses it. Without the foreign
        // characters this is W0NdCkE9MQo= again.
        QTest::newRow("foreign characters") << QByteArray("W0N*d C-k~E9!MQo=") << QByteArray("[C]\nA=1\n");
        // Without the '=' this is QQQUJD, 36 bits: the bytes 41 04 14 24 and four spare bits that
        // are dropped. A decoder that ended a group at the padding would give "AABC".
        QTest::newRow("padding in the middle is skipped")
            << QByteArray("QQ==QUJD") << QByteArray("A\x04\x14$");
        // read_all() gives empty bytes for a missing file as well as for an empty one, so this row
        // accepts either.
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
        // One check covers all four calls: none of them could put "keep" back after another had
        // overwritten it.
        QCOMPARE(read_all("dst"), QByteArray("keep"));
    }

    // A process that dies while it writes the stored file leaves the old stored file whole.
    // The child is stopped by the kernel (SIGXFSZ) once its write passes a file-size limit.
    void death_during_write_keeps_old_file()
    {
        const QByteArray old_text("[Config]\nLanguage=1\n");
        store_ini(old_text);
        const QByteArray before = read_all(kStored);
        // 12 + 65536 bytes become 87400 characters of Base64, far past the child's limit of 4096,
        // so the write cannot finish.
        QByteArray big("[Version]\nV=");
        big.append(QByteArray(64 * 1024, 'v'));
        // Written by the parent, since the child's limit would stop this file as well.
        write_all("big.ini", big);
        // Empties the stdio buffers before the fork, so the child holds no copy of pending output
        // that could be printed twice.
        fflush(nullptr);
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // SIGXFSZ dumps core by default; a limit of zero keeps the core file away.
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            const rlimit limit{4096, 4096};
            setrlimit(RLIMIT_FSIZE, &limit);
            FileCodeBase64::encode_file("big.ini", kStored);
            // Reached when the write was not stopped. The status then shows a normal exit and the
            // signal check below fails; _exit() also keeps the child out of the parent's exit
            // handlers and test run.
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
        // The missing choice gives an empty text, so the key looked up is just "CountryCode/", and
        // that must fall back to 0 as well.
        QCOMPARE(SettingManage::hex_byte_value("CountryCode/" +
                                               SettingManage::text_value("Config/CountryCodeChose")),
                 uint8_t(0));
        QCOMPARE(SettingManage::dec_byte_value("Config/ZEKNvsDefaultFlag"), uint8_t(0));
        // The teardown writes settings back, but with no stored file at the start it must not
        // create one.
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
        // Needs the empty stored file to have outlived the teardown above. After both renames the
        // folder holds an empty and a good file under other names and none under kStored, so the
        // store must not pick up a neighbour.
        QVERIFY(QFile::rename(kStored, "./settings/t3946.ini"));
        store_ini("[Config]\nLanguage=1\n");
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
        // Read as hex: 26 is 0x26, or 38. A decimal reading would give 0x1A.
        QTest::newRow("country 0x26")
            << QByteArray("[Config]\nCountryCodeChose=US\n[CountryCode]\nUS=26\n") << "country" << 0x26;
        QTest::newRow("country not hex")
            << QByteArray("[Config]\nCountryCodeChose=EU\n[CountryCode]\nEU=zz\n") << "country" << 0;
        QTest::newRow("country entry missing")
            << QByteArray("[Config]\nCountryCodeChose=JP\n[CountryCode]\nEU=12\n") << "country" << 0;
        // 257 is 0x101 and its low byte is 1; a clamp to the byte range would give 255.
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
        store_ini(ini);
        int got;
        // "country" is no real key: it asks for the two-step lookup, where the chosen code names
        // the entry to read. EU with EU=1FF gives 0xFF.
        if (key == "country")
            got = SettingManage::hex_byte_value("CountryCode/" +
                                                SettingManage::text_value("Config/CountryCodeChose"));
        else if (key == "Config/ZEKNvsDefaultFlag")
            got = SettingManage::dec_byte_value(key);
        else
            got = SettingManage::int_value(key);
        QCOMPARE(got, want);
        // Holds for the fallback rows too: a missing or unreadable value does not make the file
        // invalid.
        QVERIFY(SettingManage::is_file_valid());
    }

    void text_values()
    {
        store_ini("[Version]\nV=版本 2.0\n[Config]\nUpgPath=V2_0\n");
        QCOMPARE(SettingManage::text_value("Version/V"), QString("版本 2.0"));
        QCOMPARE(SettingManage::text_value("Config/UpgPath"), QString("V2_0"));
    }

    // The store writes the same text back with LF line ends and removes its temporary file.
    void teardown_writes_back_and_tidies()
    {
        store_ini("[Config]\nLanguage=1\nLogo=1\n");
        const QByteArray before = read_all(kStored);
        SettingManage::get_instance()->get_value("Config/Logo");
        // The temporary file stays as long as the store lives, so its absence after
        // destroy_instance() is the teardown's work.
        QVERIFY(QFile::exists(kTmp));
        SettingManage::destroy_instance();
        QVERIFY(!QFile::exists(kTmp));
        QCOMPARE(read_all(kStored), before);
        QVERIFY(!SettingManage::is_file_valid());
    }

    void lookups_from_threads()
    {
        store_ini("[Config]\nLanguage=1\n");
        // Starts at -1 so that a thread that never stored its sum is told apart from one that read
        // zeros. Each thread writes its own element and the vector keeps its size, so no lock is
        // needed.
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
        // 200 lookups of the value 1 give 200 per thread. Compared after the joins, when no thread
        // writes any more.
        QCOMPARE(got, std::vector<int>(4, 200));
    }
};

QTEST_MAIN(SettingsTest)
#include "settings_test.moc"
