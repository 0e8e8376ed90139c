#pragma once
// Device card: the operator's window onto one headset. Eleven pages lead through the
// configuration, the role change, an upgrade and its retry, and the choice of a role for a
// device whose role is not set. The flow between them is the card's CardFlow; the window
// shows its page and forwards the clicks.

#include "cardflow.h"

#include <QDialog>
#include <QPoint>

class QCloseEvent;
class QLabel;
class QMouseEvent;
struct FailureCause;

namespace Ui
{
class DevCardDialog;
}

class DevCardDialog : public QDialog, public CardPages
{
    Q_OBJECT

  public:
    explicit DevCardDialog(const CardInfo &card_info, QWidget *parent = nullptr);
    ~DevCardDialog() override;

    void show_page(int n);
    void set_top_style(bool light);

    const CardInfo &card_info() const { return flow->card_info(); }
    // True once the card's port went away while it was idle; it stays so until it closes.
    bool is_disconnected() const { return flow->is_disconnected(); }
    CardFlow *card_flow() const { return flow; }

  signals:
    void signal_Dialog_finished(void *pUi);

  public slots:
    void slot_set_upgrade_progressBar_value(int value);
    void slot_set_common_progressBar_value(int value);
    void slot_close();
    // The flow took a worker's result: the failure pages name its cause.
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
    // Prepares page n for the flow's info and makes it current.
    void render_page(int n);
    void apply_fonts();
    // Labels get the height their font needs, around their centre line, and the percentage
    // labels the width of "100%".
    void fit_labels();
    void update_ident();
    void disable_device_buttons();
    void show_cause(QLabel *label, const FailureCause &cause);
    // The red line at the bottom: the service record or debuglog.txt could not be written.
    void show_file_problem();

    Ui::DevCardDialog *ui;
    CardFlow *flow = nullptr;
    bool dragging = false;
    QPoint drag_offset{0, 0};
    int font_id_b = -1;
    int font_id_r = -1;
    int font_id_m = -1;
    bool light_top = false;
};
