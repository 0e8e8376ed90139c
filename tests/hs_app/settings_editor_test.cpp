// The settings editor on real files in a scratch working directory: what it shows, what
// save, cancel and Escape write back, a store that is not Base64, and its form and texts.

#include "serial_helpers.h"
#include "settingmanage.h"
#include "settings_files.h"
#include "settingsfiledialog.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTextDocument>
#include <QTranslator>

class SettingsEditorTest : public QObject
{
    Q_OBJECT
  private:
    std::unique_ptr<SettingsScratch> scratch;

  private slots:
    void init()
    {
        scratch.reset(new SettingsScratch);
        QVERIFY(scratch->ok());
    }
    void cleanup() { scratch.reset(); }

    // No stored file, or an empty one: the editor explains every key in comment lines, and
    // closing without a save writes nothing (the documented no-file behaviour stays).
    void editor_without_settings_shows_the_template_data()
    {
        QTest::addColumn<bool>("empty_file");
        QTest::addColumn<bool>("escape");
        QTest::newRow("no file, cancel") << false << false;
        QTest::newRow("empty file, escape") << true << true;
    }
    void editor_without_settings_shows_the_template()
    {
        QFETCH(bool, empty_file);
        QFETCH(bool, escape);
        if (empty_file) {
            QFile f(kStored);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        {
            SettingsFileDialog d;
            const QString shown = d.findChild<QPlainTextEdit *>("txed_File")->toPlainText();
            QCOMPARE(shown, QString::fromUtf8(SettingsFileDialog::kTemplate));
            for (const char *key : {"Language=", "Logo=", "MS_Func=", "UpgPath=", "CountryCodeChose=",
                                    "ZEKNvsDefaultFlag=", "[CountryCode]", "[Version]", "V="})
                QVERIFY2(shown.contains(key), key);
            if (escape)
                QTest::keyClick(&d, Qt::Key_Escape);
            else
                d.findChild<QPushButton *>("pb_Cancle")->click();
        }
        QCOMPARE(QFile::exists(kStored), empty_file);
        QCOMPARE(read_all(kStored), QByteArray());
        QVERIFY(!QFile::exists(kTmp));
        // every key is commented out: saved as it stands, the template sets nothing
        QFile t(kTmp);
        QVERIFY(t.open(QIODevice::WriteOnly));
        t.write(SettingsFileDialog::kTemplate);
        t.close();
        QSettings ini(kTmp, QSettings::IniFormat);
        QCOMPARE(ini.allKeys(), QStringList());
        QFile::remove(kTmp);
    }

    void editor_with_no_store_saves_what_is_typed()
    {
        QPointer<SettingsFileDialog> d = new SettingsFileDialog;
        d->setAttribute(Qt::WA_DeleteOnClose);
        auto *text = d->findChild<QPlainTextEdit *>("txed_File");
        QVERIFY(text);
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

    // The text is shown line by line whatever line ends its file has: on Windows the
    // temporary file always holds CR LF (text mode), and a CR shown as a line break of its own
    // put a blank line between every two.
    void editor_destroys_the_store_and_shows_the_text_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::newRow("LF") << QByteArray("[Config]\nLanguage=1\n");
        QTest::newRow("CR LF") << QByteArray("[Config]\r\nLanguage=1\r\n");
    }
    void editor_destroys_the_store_and_shows_the_text()
    {
        QFETCH(QByteArray, ini);
        store_ini(ini);
        QCOMPARE(SettingManage::int_value("Config/Language"), 1);
        SettingsFileDialog d;
        QVERIFY(!SettingManage::is_file_valid());
        auto *text = d.findChild<QPlainTextEdit *>("txed_File");
        QCOMPARE(text->toPlainText(), QString("[Config]\nLanguage=1\n"));
        QCOMPARE(text->document()->blockCount(), 3);
        d.findChild<QPushButton *>("pb_SaveFile")->click();
        QCOMPARE(read_all(kStored), coreutils_base64("[Config]\nLanguage=1\n"));
    }

    void empty_save_leaves_store_unchanged()
    {
        store_ini("[Config]\nLogo=1\n");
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
        store_ini("[Config]\r\nLanguage=1\r\n[Version]\r\nV=3\r\n");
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
        store_ini("[Config]\nLanguage=1\n");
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

QTEST_MAIN(SettingsEditorTest)
#include "settings_editor_test.moc"
