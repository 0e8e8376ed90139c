/*
 * Moves one device card between its pages. Clicks, worker results and a single-shot pause timer
 * all end in show_page(), which stores the page and emits the signal the window draws from. An
 * upgrade or configuration is bracketed by record_start() and record_finish(): the first copies
 * the device's data before the work, the second adds the outcome and appends one service record
 * line. The role flags outlive a failed upgrade, so that a retry repeats the same change of role.
 * A slower timer checks that the port still leads to the device node seen at the start.
 */
#include "cardflow.h"

#include "logline.h"
#include "platform_device.h"
#include "test.h"
#include "upgradedev.h"

#include <QDateTime>
#include <QTimer>

namespace
{
// Set once by the program's stop request, read by the cards it closes (GUI thread only).
QString g_stop_cause = QStringLiteral("the card was closed");
} // namespace

// kPageUpgradeFail is not among them: that page asks whether to retry, so the operator may also
// close the card there.
bool CardPages::page_locks_close(int page)
{
    switch (page) {
    case kPageUpgrading:
    case kPageUpgradeOk:
    case kPageCommonProgress:
    case kPageCommonFail:
        return true;
    default:
        return false;
    }
}

// The workers get no parent, so the destructor has to delete them. info is declared before the
// workers and is therefore ready when its port name is passed on.
CardFlow::CardFlow(const CardInfo &card_info, QObject *parent)
    : QObject(parent), info(card_info), upgrade_worker(new UpgradeDev(info.port_name, nullptr)),
      test_worker(new Test(nullptr)), pause_timer(new QTimer(this)), presence_timer(new QTimer(this))
{
    connect(upgrade_worker, &UpgradeDev::signal_upg_progress, this, &CardFlow::signal_upgrade_progress);
    connect(upgrade_worker, &UpgradeDev::signal_upg_finished, this, &CardFlow::slot_upg_finished);
    connect(test_worker, &Test::signal_test_progress, this, &CardFlow::signal_common_progress);
    connect(test_worker, &Test::signal_test_finished, this, &CardFlow::slot_test_finished);

    // The documented pauses are minimums: a coarse timer may fire up to 5 % early.
    pause_timer->setSingleShot(true);
    pause_timer->setTimerType(Qt::PreciseTimer);
    connect(pause_timer, &QTimer::timeout, this, [this] {
        // The callback is moved out before it runs: it calls show_page(), which clears after_pause
        // and would otherwise destroy the closure while it is executing.
        std::function<void()> then;
        then.swap(after_pause);
        if (then)
            then();
    });

    // Taken once here; check_presence() compares each later reading with it.
    port_node = port_identity(info.port_name);
    connect(presence_timer, &QTimer::timeout, this, &CardFlow::check_presence);
    presence_timer->start(kPresenceCheckMs);
}

CardFlow::~CardFlow()
{
    // The workers end first: the record says what a stopped upgrade left behind.
    upgrade_worker->stop_and_wait();
    test_worker->stop_and_wait();
    // Still true only if no finished slot has closed the record; record_finish() then takes its
    // cause from g_stop_cause.
    if (op_running)
        record_finish(QStringLiteral("stopped"), FailureCause());
    // Deleted only now, because record_finish() above still asks upgrade_worker whether the device
    // was left half upgraded.
    delete upgrade_worker;
    delete test_worker;
}

void CardFlow::set_stop_cause(const QString &cause)
{
    // One value shared by all cards: each card stopped from now on records this cause.
    g_stop_cause = cause;
}

QString CardFlow::port_identity(const QString &port_name)
{
    return device_node_identity(serial_port_location(port_name));
}

// Dropping the pending pause keeps an old timer from pulling the card off the page just chosen.
// The signal is emitted even when n is already the current page.
void CardFlow::show_page(int n)
{
    if (n < 0 || n >= kPageCount)
        return;
    pause_timer->stop();
    after_pause = nullptr;
    current_page = n;
    emit signal_page_changed(n);
}

void CardFlow::pause_then(int ms, int next_page, std::function<void()> then)
{
    // show_page() runs first and `then` after it, so slots on the page change still see the state
    // that `then` resets.
    after_pause = [this, next_page, then] {
        show_page(next_page);
        if (then)
            then();
    };
    pause_timer->start(ms);
}

QString CardFlow::installing_mcu_version() const
{
    return installed_mcu_version(info, retry_form(to_master, to_slave));
}

void CardFlow::click(Button button)
{
    switch (button) {
    case kSetCountryCodeYes:
        test_worker->set_port(info.port_name);
        show_page(kPageCommonProgress);
        if (test_worker->start_test(Test::kJobConfigureHeadset) == 0)
            record_start(QStringLiteral("configuration"));
        break;
    case kSetCountryCodeNo:
    case kMsM:
    case kMsS:
    case kUpgNo:
        show_page(kPageMain);
        break;
    case kMasterDev:
    case kSlaveDev:
        // With any other ms_func the click leaves the card on its page.
        if (info.ms_func == 1)
            show_page(kPageMsSwitch);
        break;
    case kMsMaster:
        start_upgrade(UpgForm::ToMaster);
        break;
    case kMsSlave:
        start_upgrade(UpgForm::ToSlave);
        break;
    case kUpgYes:
        start_upgrade(UpgForm::Own);
        break;
    case kUpgYes2:
        // A failed change of role is retried as that change.
        start_upgrade(retry_form(to_master, to_slave));
        break;
    case kUpgNo2:
        // Giving up the retry returns a device of known role to the main page and any other to the
        // role question. The flags are cleared so that the abandoned change is not taken up again.
        show_page(info.dev_type == kDevTypeMaster || info.dev_type == kDevTypeSlave ? kPageMain
                                                                                    : kPageUnknownDev);
        to_master = false;
        to_slave = false;
        break;
    case kUnknownDevM:
    case kUnknownDevS:
        unknown_choice = button == kUnknownDevS ? kDevTypeSlave : kDevTypeMaster;
        show_page(kPageUnknownDevChose);
        break;
    case kUnknownDevChoseYes:
        start_upgrade(unknown_choice == kDevTypeSlave ? UpgForm::ToSlave : UpgForm::ToMaster);
        break;
    case kUnknownDevChoseNo:
        show_page(kPageUnknownDev);
        break;
    }
}

// Own sets neither role flag; the other two forms set the flag that retry_form() reads later.
void CardFlow::start_upgrade(UpgForm form)
{
    // -1: both parts are current; the card stays where it is.
    if (upgrade_worker->Start(upgrade_request(info, form)) == -1)
        return;
    record_start(upgrade_operation(form));
    if (form == UpgForm::ToMaster)
        to_master = true;
    else if (form == UpgForm::ToSlave)
        to_slave = true;
    // Comes after the flags: a slot on the page change may call installing_mcu_version(), which
    // depends on them.
    show_page(kPageUpgrading);
}

void CardFlow::slot_upg_finished(bool ok)
{
    if (!ok) {
        // Stored before the signal, since its receivers read last_failure().
        failure = upgrade_worker->failure_cause();
        record_finish(QStringLiteral("failed"), failure);
        emit signal_upgrade_finished(false);
        // The role flags stay: "yes" on the failure page retries the change of role.
        pause_then(kUpgradeFailPauseMs, kPageUpgradeFail);
        return;
    }
    failure = FailureCause();
    // Updates info before the record is finished, so the record's "after" fields show the new
    // state while the "before" fields keep the copy from record_start().
    apply_upgrade(info, retry_form(to_master, to_slave));
    record_finish(QStringLiteral("ok"), failure);
    emit signal_info_changed();
    emit signal_upgrade_finished(true);
    // Must precede pause_then(): show_page() cancels any pending pause, including one set just
    // before it.
    show_page(kPageUpgradeOk);
    pause_then(kResultPageMs, kPageMain, [this] {
        to_master = false;
        to_slave = false;
    });
}

void CardFlow::slot_test_finished(bool ok)
{
    failure = ok ? FailureCause() : test_worker->failure_cause();
    // The choice the worker used goes into op before record_finish() appends the line.
    const ConfigChoice written = test_worker->last_choice();
    op.country_entry = written.entry;
    op.country_code = written.code_text();
    record_finish(ok ? QStringLiteral("ok") : QStringLiteral("failed"), failure);
    emit signal_test_finished(ok);
    if (ok) {
        show_page(kPageUpgradeOk);
        pause_then(kResultPageMs, kPageMain);
    } else {
        show_page(kPageCommonFail);
        pause_then(kResultPageMs, kPageSetCountryCode);
    }
}

void CardFlow::check_presence()
{
    // Emitted ahead of the early returns, so the file notes are refreshed during an operation too.
    emit signal_files_checked();
    // A running worker reports a lost port itself; only an idle card watches the port.
    if (disconnected || op_running || upgrade_worker->isRunning() || test_worker->isRunning())
        return;
    // Gone, or a new device node under the same name: the adapter was unplugged meanwhile.
    if (port_identity(info.port_name) == port_node)
        return;
    // Nothing sets this back or restarts the timer, so the same port name coming back does not
    // revive the card.
    disconnected = true;
    presence_timer->stop();
    LOG_PLAIN("%s disconnected", qUtf8Printable(info.port_name));
    emit signal_disconnected();
}

void CardFlow::record_start(const QString &operation)
{
    op_running = true;
    // A fresh entry, so that no field of the previous operation reaches this record.
    op = ServiceEntry();
    op.started = QDateTime::currentDateTime();
    op.port = info.port_name;
    op.type_before = info.dev_type_text.isEmpty() ? type_text_of(info.dev_type) : info.dev_type_text;
    op.mcu_before = info.mcu_ver;
    op.hw_before = info.hd_ver;
    op.zek_before = info.zek_ver;
    op.operation = operation;
}

void CardFlow::record_finish(const QString &result, const FailureCause &cause)
{
    if (!op_running)
        return;
    // Cleared at once: a second call for the same operation returns above and writes no second
    // line.
    op_running = false;
    // After a failed or stopped upgrade nobody knows what the device holds now.
    const bool known = result == QLatin1String("ok") || op.operation == QLatin1String("configuration");
    // A configuration leaves info untouched here, so its data counts as known even after a
    // failure; for an upgrade only "ok" does.
    if (known) {
        op.type_after = info.dev_type_text.isEmpty() ? type_text_of(info.dev_type) : info.dev_type_text;
        op.mcu_after = info.mcu_ver;
        op.hw_after = info.hd_ver;
        op.zek_after = info.zek_ver;
    }
    op.result = result;
    op.cause = result == QLatin1String("stopped") ? g_stop_cause : cause.log_text();
    if (result != QLatin1String("ok") && op.operation != QLatin1String("configuration") &&
        upgrade_worker->left_half_upgraded())
        op.cause += QStringLiteral("; ") + UpgradeDev::kHalfUpgradedText;
    op.duration_ms = op.started.msecsTo(QDateTime::currentDateTime());
    // Emptied before the attempt, so a line that is written also clears the trouble of an earlier
    // one.
    record_trouble.clear();
    service_record::append(op, QStringLiteral("."), &record_trouble);
    emit signal_files_checked();
}
