#pragma once
// The device card's flow without its window: the page the card is on, the operator's clicks
// and the workers' results that move it, the pauses on the result pages, the record of the
// device and the service record of each operation. Every transition is a plain call or a
// single-shot timer on the GUI thread's own event loop, so no slot ever waits in a nested one
// (a window-system close request that came meanwhile would be held back). The dialog only
// shows the page and forwards clicks.

#include "cardinfo.h"
#include "failurecause.h"
#include "servicerecord.h"
#include "upgrules.h"

#include <QObject>
#include <QString>

#include <functional>

class QTimer;
class Test;
class UpgradeDev;

// The card's pages (the stacked widget's indexes) and the pauses between them.
struct CardPages {
    enum Page {
        kPageMain = 0,
        kPageUpgradeNotice = 1,
        kPageUpgrading = 2,
        kPageUpgradeFail = 3,
        kPageUpgradeOk = 4,
        kPageMsSwitch = 5,
        kPageUnknownDev = 6,
        kPageUnknownDevChose = 7,
        kPageSetCountryCode = 8,
        kPageCommonProgress = 9,
        kPageCommonFail = 10,
    };
    static constexpr int kPageCount = 11;
    static constexpr int kResultPageMs = 3000;
    static constexpr int kUpgradeFailPauseMs = 500;
    // How often an idle card looks whether its port is still there.
    static constexpr int kPresenceCheckMs = 1000;

    // The pages whose title bar hides the close and minimise buttons: an upgrade or a
    // configuration is running or shows its result there, so nothing but the program's own
    // shutdown closes the card.
    static bool page_locks_close(int page);
};

class CardFlow : public QObject, public CardPages
{
    Q_OBJECT

  public:
    // The card's buttons that move the flow, by the form's object names.
    enum Button {
        kSetCountryCodeYes,
        kSetCountryCodeNo,
        kMasterDev,
        kSlaveDev,
        kMsM,
        kMsS,
        kMsMaster,
        kMsSlave,
        kUpgYes,
        kUpgNo,
        kUpgYes2,
        kUpgNo2,
        kUnknownDevM,
        kUnknownDevS,
        kUnknownDevChoseYes,
        kUnknownDevChoseNo,
    };

    // Opens on the configuration question with the card's own workers for its port.
    explicit CardFlow(const CardInfo &card_info, QObject *parent = nullptr);
    // An operation still open is recorded as stopped; the workers stop before they go.
    ~CardFlow() override;

    void click(Button button);
    // Makes page n current (a number outside the pages does nothing) and drops a pending
    // pause.
    void show_page(int n);

    int page() const { return current_page; }
    const CardInfo &card_info() const { return info; }
    // The MCU version the running (or last failed) upgrade installs.
    QString installing_mcu_version() const;
    // The role picked for a device of unknown role: kDevTypeMaster or kDevTypeSlave.
    int picked_role() const { return unknown_choice; }
    // Why the last operation failed; empty after one that succeeded.
    FailureCause last_failure() const { return failure; }
    // True once the card's port went away while it was idle; it stays so.
    bool is_disconnected() const { return disconnected; }
    // Why the last service record line was not written; empty when it was.
    QString record_problem() const { return record_trouble; }
    // The device node behind the port (file system, inode, device number), empty when the
    // system has no such port.
    static QString port_identity(const QString &port_name);
    // Why an operation still running when its card closes was stopped, for the service
    // record: the card's own close by default, or what ended the program.
    static void set_stop_cause(const QString &cause);

  signals:
    void signal_page_changed(int page);
    void signal_upgrade_progress(int value);
    void signal_common_progress(int value);
    // A result taken, before its page shows: last_failure() tells why it failed.
    void signal_upgrade_finished(bool ok);
    void signal_test_finished(bool ok);
    // card_info() changed (a role change succeeded).
    void signal_info_changed();
    void signal_disconnected();
    // Once a second and after each record line: whether the output files could be written
    // (record_problem, debuglog_problem) may have changed.
    void signal_files_checked();

  private slots:
    void slot_upg_finished(bool ok);
    void slot_test_finished(bool ok);

  private:
    void start_upgrade(UpgForm form);
    // Shows `page` after ms milliseconds, then runs `then` (may be empty).
    void pause_then(int ms, int page, std::function<void()> then = {});
    void check_presence();
    // Service record of the operation that starts now and ends with record_finish.
    void record_start(const QString &operation);
    void record_finish(const QString &result, const FailureCause &cause);

    CardInfo info;
    int current_page = kPageSetCountryCode;
    UpgradeDev *upgrade_worker = nullptr;
    Test *test_worker = nullptr;
    bool to_master = false; // the current or last failed upgrade is a change of role to master
    bool to_slave = false;
    int unknown_choice = kDevTypeMaster;
    FailureCause failure;
    QTimer *pause_timer = nullptr;
    std::function<void()> after_pause;
    QTimer *presence_timer = nullptr;
    QString port_node; // port_identity when the card opened
    bool disconnected = false;
    bool op_running = false;
    ServiceEntry op;
    QString record_trouble;
};
