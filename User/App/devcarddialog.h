#pragma once
// Device card: the operator's window onto one headset. Eleven pages lead through the
// configuration, the role change, an upgrade and its retry, and the choice of a role for a
// device whose role is not set.

#include "servicerecord.h"
#include "uimanage.h"

#include <QDialog>
#include <QPoint>

class QCloseEvent;
class QLabel;
class QMouseEvent;
class QTimer;
struct FailureCause;
class Test;
class UpgradeDev;
struct UpgRequest;

namespace Ui
{
class DevCardDialog;
}

class DevCardDialog : public QDialog
{
    Q_OBJECT

  public:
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
    static constexpr int kResultPageMs = 3000;
    static constexpr int kUpgradeFailPauseMs = 500;
    // How often an idle card looks whether its port is still there.
    static constexpr int kPresenceCheckMs = 1000;

    explicit DevCardDialog(const CardInfo &card_info, QWidget *parent = nullptr);
    ~DevCardDialog() override;

    void show_page(int n);
    void set_top_style(bool light);
    static void wait_ms(int n);
    // Why an operation still running when its card closes was stopped, for the service
    // record: the card's own close by default, or what ended the program.
    static void set_stop_cause(const QString &cause);
    // The pages whose title bar hides the close and minimise buttons: an upgrade or a
    // configuration is running or shows its result there, so nothing but the program's own
    // shutdown closes the card.
    static bool page_locks_close(int page);

    const CardInfo &card_info() const { return info; }
    // True once the card's port went away while it was idle; it stays so until it closes.
    bool is_disconnected() const { return disconnected; }
    // The device node behind the port (file system, inode, device number), empty when the
    // system has no such port.
    static QString port_identity(const QString &port_name);

  signals:
    void signal_Dialog_finished(void *pUi);

  public slots:
    void slot_set_upgrade_progressBar_value(int value);
    void slot_set_common_progressBar_value(int value);
    void slot_close();
    void slot_upg_finished(bool flag);
    void slot_test_finished(bool flag);
    // Escape: what the close button does, and nothing where the close button is hidden.
    void reject() override;

  private slots:
    void on_pb_Minimize_clicked();
    void on_pb_Close_clicked();
    void on_pb_Upg_Yes_clicked();
    void on_pb_Upg_No_clicked();
    void on_pb_Upg_Yes_2_clicked();
    void on_pb_Upg_No_2_clicked();
    void on_pb_MS_Master_clicked();
    void on_pb_MS_Slave_clicked();
    void on_pb_UnknownDev_M_clicked();
    void on_pb_UnknownDev_S_clicked();
    void on_pb_UnknownDev_Chose_No_clicked();
    void on_pb_UnknownDev_Chose_Yes_clicked();
    void on_pb_MasterDev_clicked();
    void on_pb_SlaveDev_clicked();
    void on_pb_MS_M_clicked();
    void on_pb_MS_S_clicked();
    void on_pb_SetCountryCode_Yes_clicked();
    void on_pb_SetCountryCode_No_clicked();
    void closeEvent(QCloseEvent *event) override;

  protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

  private:
    UpgRequest own_request() const;
    UpgRequest to_master_request() const;
    UpgRequest to_slave_request() const;
    void apply_fonts();
    // Labels get the height their font needs, around their centre line, and the percentage
    // labels the width of "100%".
    void fit_labels();
    void update_ident();
    void check_presence();
    void disable_device_buttons();
    void show_cause(QLabel *label, const FailureCause &cause);
    // Service record of the operation that starts now and ends with record_finish.
    void record_start(const QString &operation);
    void record_finish(const QString &result, const FailureCause &cause);
    // The red line at the bottom: the service record or debuglog.txt could not be written.
    void show_file_problem();

    Ui::DevCardDialog *ui;
    CardInfo info;
    bool dragging = false;
    QPoint drag_offset{0, 0};
    int font_id_b = -1;
    int font_id_r = -1;
    int font_id_m = -1;
    UpgradeDev *upgrade_worker = nullptr;
    Test *test_worker = nullptr;
    bool to_master = false;
    bool to_slave = false;
    int unknown_choice = 0;
    bool light_top = false;
    bool disconnected = false;
    QTimer *presence_timer = nullptr;
    QString port_node; // port_identity when the card opened
    bool op_running = false;
    ServiceEntry op;
    QString record_problem; // why the last record line was not written
};
