// The card manager and the main window: fan-out, card list, click versus drag, the
// settings editor's unlock code and the order of shutdown.

#include "devcarddialog.h"
#include "hs_fixture.h"
#include "mainwindow.h"
#include "port_lock.h"
#include "settingmanage.h"
#include "settingsfiledialog.h"
#include "uartprobe.h"
#include "uimanage.h"
#include "upgvermanage.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace
{

// Zeroes the whole record first, so fields not set here read as 0. qstrncpy cuts a port name that
// is too long and still ends it with a NUL. HW1 is the hardware version the package in
// initTestCase lists, so a card for this device finds upgrade versions there.
DevInfo dev_on(const QString &port, uint8_t code = 1)
{
    DevInfo dev = {};
    qstrncpy(dev.port_name, port.toUtf8().constData(), sizeof(dev.port_name));
    qstrncpy(dev.dev_type, "t3947-PU", sizeof(dev.dev_type));
    qstrncpy(dev.mcu_ver, "PU-M1.0", sizeof(dev.mcu_ver));
    qstrncpy(dev.hd_ver, "HW1", sizeof(dev.hd_ver));
    dev.dev_type_code = code;
    return dev;
}

// Looks through the application's top-level widgets instead of asking the manager, so it checks
// the manager's own count from outside. A card that is closed but not yet deleted is hidden and
// does not count. The order of the result is unspecified.
QList<DevCardDialog *> open_cards()
{
    QList<DevCardDialog *> cards;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *card = qobject_cast<DevCardDialog *>(w); card && card->isVisible())
            cards.append(card);
    }
    return cards;
}

// Like open_cards, for the settings editor: an editor that is closed and only waiting for its
// deletion is left out.
QList<SettingsFileDialog *> open_editors()
{
    QList<SettingsFileDialog *> editors;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *editor = qobject_cast<SettingsFileDialog *>(w); editor && editor->isVisible())
            editors.append(editor);
    }
    return editors;
}

} // namespace

// Qt Test runs the slots in the order they are declared, and these depend on it. click_versus_drag
// creates the window that the later slots use, and close_destroys_singletons_in_order must stay
// last because it closes that window and takes the singletons down with it.
class WindowTest : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void cleanupTestCase();
    void cards_fan_out_and_close();
    void stop_manage_closes_all();
    void card_gets_settings();
    void click_versus_drag();
    void status_dots_cycle();
    void unlock_code_data();
    void unlock_code();
    void busy_port_names_its_holder();
    void close_destroys_singletons_in_order();

  private:
    // Holds the settings file and the package the singletons work from, so cleanupTestCase
    // releases it after them.
    std::unique_ptr<ScratchWorkdir> work;
    // Null until click_versus_drag has run.
    std::unique_ptr<MainWindow> window;
};

void WindowTest::initTestCase()
{
    // Overrides a value inherited from the shell, so a scan does not pick up extra ports from
    // outside the test.
    qputenv("T3947_EXTRA_PORTS", "");
    // The scratch directory and its settings are in place before the first singleton is asked for;
    // card_gets_settings expects these values back.
    work.reset(new ScratchWorkdir("[Config]\nLanguage=0\nLogo=1\nMS_Func=1\nUpgPath=pkg\n"
                                  "[Version]\nV=Tool V9\n"));
    // The PU and BS versions all differ, so a card that mixed up the two roles would show it in
    // card_gets_settings.
    work->add_package("pkg",
                      "[upgrade]\nlist=HW1\n[HW1]\nPU_MCU_APP=PU-M2.0\nPU_ZEK_APP=PZ2\n"
                      "BS_MCU_APP=BS-M3.0\nBS_ZEK_APP=BZ3\n",
                      {}, 0);
    UiManage::get_instance()->start_manage();
}

// Keeps the same relative order as the shutdown that close_destroys_singletons_in_order checks:
// probe, cards, versions, settings. The window goes before all of them, the scratch directory
// after.
void WindowTest::cleanupTestCase()
{
    window.reset();
    UartProbe::destroy_instance();
    UiManage::destroy_instance();
    UpgVerManage::destroy_instance();
    SettingManage::destroy_instance();
    work.reset();
}

void WindowTest::cards_fan_out_and_close()
{
    UiManage *manager = UiManage::get_instance();
    QSignalSpy finished(manager, &UiManage::signal_UiList_all_finished);
    QCOMPARE(manager->add_card(dev_on("/dev/vhs1")), 0);
    // This name begins with that of the first port, so comparing ports by prefix would wrongly
    // refuse the card.
    QCOMPARE(manager->add_card(dev_on("/dev/vhs12")), 0);
    QCOMPARE(manager->add_card(dev_on("/dev/vhs1")), -1); // that port has its card
    QList<DevCardDialog *> cards = open_cards();
    QCOMPARE(cards.size(), 2);
    // open_cards gives no order, so the cards are sorted by index before their positions are
    // compared.
    std::sort(cards.begin(), cards.end(),
              [](DevCardDialog *a, DevCardDialog *b) { return a->card_info().index < b->card_info().index; });
    QCOMPARE(cards[1]->pos().x() - cards[0]->pos().x(), UiManage::kCardFanOutPx);
    QCOMPARE(cards[1]->pos().y(), cards[0]->pos().y());

    QVERIFY(manager->has_card("/dev/vhs1"));
    QVERIFY(manager->has_card("/dev/vhs12"));
    // Only a full match counts: neither a shorter name that both ports start with nor a longer one
    // that starts with a known port.
    QVERIFY(!manager->has_card("/dev/vhs"));
    QVERIFY(!manager->has_card("/dev/vhs123"));

    // closing one of two cards says nothing; closing the last says it once
    cards[0]->close();
    QCOMPARE(finished.count(), 0);
    QVERIFY(!manager->has_card("/dev/vhs1"));
    cards[1]->close();
    cards[1]->close(); // a second close of the same card adds nothing
    QCOMPARE(finished.count(), 1);
    QVERIFY(manager->is_list_empty());
    // Runs pending deferred deletions now, so that no closed card lives on into the next slot. The
    // pointers in cards must not be used after this.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void WindowTest::stop_manage_closes_all()
{
    UiManage *manager = UiManage::get_instance();
    for (const char *port : {"/dev/vhsA", "/dev/vhsB", "/dev/vhsC"})
        QCOMPARE(manager->add_card(dev_on(port)), 0);
    QCOMPARE(open_cards().size(), 3);
    manager->stop_manage();
    QVERIFY(manager->is_list_empty());
    QCOMPARE(open_cards().size(), 0);
    // Capturing starts after the first stop, so the one message counted below comes from the
    // second stop, which finds nothing to stop.
    LogCapture log;
    manager->stop_manage();
    QCOMPARE(log.count("Not Start"), 1);
    // The first start is silent and only the second is logged as a repeat. The manager is left
    // started, as the following slots need it.
    manager->start_manage();
    manager->start_manage();
    QCOMPARE(log.count("Already started"), 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void WindowTest::card_gets_settings()
{
    UiManage *manager = UiManage::get_instance();
    QCOMPARE(manager->add_card(dev_on("/dev/vhsS", 1)), 0);
    const QList<DevCardDialog *> cards = open_cards();
    QCOMPARE(cards.size(), 1);
    const CardInfo info = cards[0]->card_info();
    QCOMPARE(info.ms_func, 1);
    QCOMPARE(info.logo, 1);
    QCOMPARE(info.language, 0);
    QCOMPARE(info.app_ver, QString("Tool V9"));
    QCOMPARE(info.port_name, QString("/dev/vhsS"));
    QCOMPARE(info.mcu_ver, QString("PU-M1.0"));
    QCOMPARE(info.hd_ver, QString("HW1"));
    // own role first, then slave, then master
    QCOMPARE(info.upg_mcu_ver, QString("PU-M2.0"));
    // Device type code 1 takes the PU pair as its own versions, so the upg_ fields equal the PU
    // entries of the package while the BS entries are still carried beside them.
    QCOMPARE(info.upg_zek_ver, QString("PZ2"));
    QCOMPARE(info.pu_mcu_ver, QString("PU-M2.0"));
    QCOMPARE(info.bs_mcu_ver, QString("BS-M3.0"));
    QCOMPARE(info.bs_zek_ver, QString("BZ3"));
    cards[0]->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void WindowTest::click_versus_drag()
{
    window.reset(new MainWindow());
    window->show();
    QCOMPARE(window->status_text(), QString("请连接设备"));
    // A new window starts scanning by itself, without a click.
    QVERIFY(window->probe_timer_active());
    // isHidden asks for the label's own state, so the answer does not depend on whether its
    // parents are shown.
    QVERIFY(!window->findChild<QLabel *>("lb_Manu_BM")->isHidden()); // Logo=1
    QVERIFY(window->findChild<QLabel *>("lb_Menu_ZO")->isHidden());

    // Calling the slot directly ends the scan at once instead of waiting for the timer.
    window->slot_probe_timeout();
    QCOMPARE(window->status_text(), QString("点击屏幕扫描"));
    QVERIFY(!window->probe_timer_active());

    // press, move, release: the window follows and no scan starts
    const QPoint start = window->pos();
    QTest::mousePress(window.get(), Qt::LeftButton, {}, QPoint(100, 100));
    // The move is built by hand to state that the left button is held during it. Its global
    // position is taken before the window moves: 30 right and 10 down of the press at (100, 100).
    QMouseEvent move(QEvent::MouseMove, QPointF(130, 110), QPointF(window->mapToGlobal(QPoint(130, 110))),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &move);
    QTest::mouseRelease(window.get(), Qt::LeftButton, {}, QPoint(130, 110));
    // 130 - 100 = 30 and 110 - 100 = 10: the window moves by exactly the distance of the pointer.
    QCOMPARE(window->pos(), start + QPoint(30, 10));
    QVERIFY(!window->probe_timer_active());
    QCOMPARE(window->status_text(), QString("点击屏幕扫描"));

    // press and release in place: a click, which scans again
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(100, 100));
    QVERIFY(window->probe_timer_active());
    QCOMPARE(window->status_text(), QString("请连接设备"));
    LogCapture log;
    // A click during a running scan does not start a second one; it is only logged.
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(100, 100));
    QCOMPARE(log.count("Already started!"), 1);

    // the last card closing brings the window back
    window->slot_find_dev();
    QVERIFY(window->isHidden());
    QVERIFY(!window->probe_timer_active());
    // Emitted by hand, so no card is needed. The window returns to waiting for a click and does
    // not scan again by itself.
    emit UiManage::get_instance()->signal_UiList_all_finished();
    QVERIFY(window->isVisible());
    QCOMPARE(window->status_text(), QString("点击屏幕扫描"));
}

void WindowTest::status_dots_cycle()
{
    QLabel *note = window->findChild<QLabel *>("lb_LinkNote");
    QList<int> dots;
    QList<int> text_x; // where the status text's first character is drawn
    QString last;
    // Polls the label and records each change of its text once. Six changes cover a whole cycle of
    // four and the wrap back to no dots.
    wait_until(
        [&] {
            const QString t = note->text();
            if (t != last) {
                last = t;
                // The label shows the status plus its dots, so the difference in length is the
                // number of dots: 8 characters for a status of 6 give 2.
                dots.append(t.size() - window->status_text().size());
                const bool left = note->alignment() & Qt::AlignLeft;
                const int width = note->fontMetrics().horizontalAdvance(t);
                // Centred text would shift with each dot: in a label 200 wide, text of 120 starts
                // at 40, but with a dot of 6 more it starts at 37. Left-aligned text always starts
                // at the indent.
                text_x.append(left ? note->indent() : (note->contentsRect().width() - width) / 2);
            }
            return dots.size() >= 6;
        },
        5000);
    QVERIFY(dots.size() >= 6);
    // The first text may have been caught outside the regular cycle, so comparison starts with the
    // second and third. After 3 dots comes (3 + 1) % 4 = 0.
    for (int i = 2; i < dots.size(); ++i)
        QCOMPARE(dots[i], (dots[i - 1] + 1) % 4);
    // the text keeps its place while the dots come and go
    for (int i = 2; i < text_x.size(); ++i)
        QCOMPARE(text_x[i], text_x[1]);
}

void WindowTest::unlock_code_data()
{
    QTest::addColumn<QString>("env_code");
    QTest::addColumn<QStringList>("typed"); // each entry is followed by Enter
    QTest::addColumn<bool>("opens");
    QTest::newRow("default code") << "" << QStringList{"QW864"} << true;
    // Only the end of what was typed since the last Enter has to be the code.
    QTest::newRow("text before the code") << "" << QStringList{"hello QW864"} << true;
    QTest::newRow("Enter alone") << "" << QStringList{""} << false;
    // Enter empties the buffer, so a code split by it does not count
    QTest::newRow("split by Enter") << "" << QStringList{"QW8", "64"} << false;
    QTest::newRow("code from the environment") << "ZX135" << QStringList{"ZX135"} << true;
    QTest::newRow("default replaced") << "ZX135" << QStringList{"QW864"} << false;
    // a value that is not two capitals and three digits is no code: any "a" would open the
    // editor; the default stays in force instead
    QTest::newRow("malformed code ignored") << "a" << QStringList{"a"} << false;
    QTest::newRow("malformed code keeps default") << "a" << QStringList{"QW864"} << true;
    QTest::newRow("lower-case code ignored") << "zx135" << QStringList{"zx135"} << false;
}

void WindowTest::unlock_code()
{
    QFETCH(QString, env_code);
    QFETCH(QStringList, typed);
    QFETCH(bool, opens);
    // Each row must start without an editor, or the count below would include that of an earlier
    // row.
    QCOMPARE(open_editors().size(), 0);
    // The window already exists and serves every row, so the code has to be read while the keys
    // arrive, not when the window is built.
    qputenv("T3947_UNLOCK_CODE", env_code.toUtf8());
    for (const QString &t : typed) {
        QTest::keyClicks(window.get(), t);
        QTest::keyClick(window.get(), Qt::Key_Return);
    }
    // Removed before the checks, since a failing check returns at once and would leave the code
    // set for the next row.
    qunsetenv("T3947_UNLOCK_CODE");
    const QList<SettingsFileDialog *> editors = open_editors();
    QCOMPARE(editors.size(), opens ? 1 : 0);
    if (opens) {
        SettingsFileDialog *editor = editors.first();
        QCOMPARE(window->settings_editor(), editor);
        // The editor is modal, yet opening it does not block: the key click has returned and the
        // test goes on.
        QVERIFY(editor->isModal());
        QCOMPARE(editor->windowTitle(), QString("ini文件编辑"));
        editor->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// A port another program holds (here this process, through a second open with the lock,
// as ZP4 takes it) is busy: the start window names the holder, and no permission advice.
void WindowTest::busy_port_names_its_holder()
{
    // A pseudo-terminal serves as the port. O_NOCTTY keeps it from becoming the controlling
    // terminal of the test.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
    const QString path = QString::fromLocal8Bit(ptsname(master));
    const int held = ::open(qPrintable(path), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(held >= 0);
    QVERIFY(LockPortExclusive(held));
    qputenv("T3947_EXTRA_PORTS", path.toUtf8());
    LogCapture log;
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(100, 100));
    const QString pid = QString::number(QCoreApplication::applicationPid());
    // The result is kept and checked only after the cleanup below, because a failing QVERIFY would
    // return with the port still held and the variable still set.
    const bool named = wait_until([&] { return window->status_text().contains(pid); }, 10000);
    const QString status = window->status_text();
    // Ends the scan before the port is released. The status is copied first because this call
    // replaces it.
    window->slot_probe_timeout();
    qputenv("T3947_EXTRA_PORTS", "");
    ::close(held);
    ::close(master);
    QVERIFY2(named, qPrintable(status));
    QVERIFY2(status.startsWith(QStringLiteral("串口 %1 正被进程 %2（").arg(path, pid)), qPrintable(status));
    QVERIFY(!status.contains("udev"));
    QCOMPARE(log.count(QStringLiteral("%1: in use by process %2 (").arg(path, pid)), 1);
    QCOMPARE(log.count("no permission"), 0);
}

void WindowTest::close_destroys_singletons_in_order()
{
    // Creates the instance if there is none yet, so that its destruction shows up in the order
    // checked below.
    UpgVerManage::get_instance();
    UiManage::get_instance()->add_card(dev_on("/dev/vhsZ"));
    // A second card is in the middle of its configuration job (the headset never answers
    // 0xE2) when the window closes, as when the program is told to stop.
    VirtualHeadset headset({"--device-type", "t3947-PU", "--e2-silent"});
    QVERIFY(headset.ok());
    UiManage::get_instance()->add_card(dev_on(headset.path()));
    // Turns null when the card is deleted, which is how the test sees that it is really gone and
    // not just hidden.
    QPointer<DevCardDialog> busy;
    for (DevCardDialog *card : open_cards()) {
        if (card->card_info().port_name == headset.path())
            busy = card;
    }
    QVERIFY(busy);
    busy->findChild<QPushButton *>("pb_SetCountryCode_Yes")->click();
    QVERIFY(wait_until(
        [&] {
            for (const QByteArray &f : headset.received()) {
                // 226 is 0xE2 in decimal. Once the headset has received it, the worker is waiting
                // for an answer that will not come.
                if (f.contains("\"cmd\": 226"))
                    return true;
            }
            return false;
        },
        5000));
    LogCapture log;
    // The checks that follow run without returning to the event loop, so the whole shutdown has to
    // happen inside close().
    window->close();
    QCOMPARE(window->status_text(), QString("正在退出"));
    QCOMPARE(open_cards().size(), 0);
    // The cards and their workers are gone before the registry their sessions live in.
    QVERIFY(!busy);
    QStringList order;
    // Captures the source file name from a log line such as "uimanage.cpp : 40 :
    // destroy_instance".
    const QRegularExpression file(R"(([a-z]+)\.cpp\s*:\s*\d+\s*:\s*destroy_instance)");
    int registry_line = -1;
    int last_client_line = -1;
    const QStringList lines = log.lines();
    for (int i = 0; i < lines.size(); ++i) {
        const auto m = file.match(lines[i]);
        // A destroy_instance line without "delete" is not counted as a destruction.
        if (m.hasMatch() && lines[i].contains("delete")) {
            order.append(m.captured(1));
            if (m.captured(1) == "communication")
                registry_line = i;
        }
        // Overwritten by each match, so it ends up at the last command client destroyed.
        if (lines[i].contains(": ~UartCmd "))
            last_client_line = i;
    }
    QCOMPARE(order, (QStringList{"uartprobe", "uimanage", "communication", "buffmanage", "upgvermanage",
                                 "settingmanage"}));
    // Without this check, a log with no client line at all would leave -1 here and pass the
    // comparison below.
    QVERIFY(last_client_line >= 0);
    QVERIFY2(last_client_line < registry_line, qPrintable(lines.join('\n')));
}

QTEST_MAIN(WindowTest)
#include "window_test.moc"
