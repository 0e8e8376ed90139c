#pragma once
// Start screen: scans for headsets while it is shown, hides while cards are open and
// comes back when the last card has closed. Closing it ends the program.

#include <QMainWindow>
#include <QString>

class QTimer;
class SettingsFileDialog;

namespace Ui
{
class MainWindow;
}

class MainWindow : public QMainWindow
{
    Q_OBJECT

  public:
    static constexpr int kWindowWidth = 610;
    static constexpr int kWindowHeight = 330;
    static constexpr int kAnimationTickMs = 500;
    static constexpr int kProbeLimitMs = 120000;
    static constexpr int kStatusFontPx = 12;
    // The udev rule the tool's package installs (and the build puts beside the program).
    static constexpr char kUdevRuleName[] = "60-t3947-headset-serial.rules";

    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // The code that opens the settings editor: T3947_UNLOCK_CODE when it holds two capital
    // letters and three digits, else the default. It never comes from the settings file it
    // unlocks.
    static QString unlock_code();

    QString status_text() const { return status; }
    // True from the start of the close handling on (probe stopped, singletons destroyed).
    bool is_exiting() const { return exiting; }
    bool probe_timer_active() const;
    SettingsFileDialog *settings_editor() const { return editor; }

  public slots:
    void slot_hide_this();
    void slot_probe_timeout();
    void on_pb_Close_clicked();
    void on_pb_Minimize_clicked();
    void closeEvent(QCloseEvent *event) override;
    void slot_find_dev();
    void slot_not_find_dev();
    // A port the user may not open: the status line names it and what to do.
    void slot_port_denied(const QString &port, const QString &os_text);
    void slot_port_busy(const QString &port, qint64 holder_pid, const QString &holder_name);

  protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

  private:
    void animate_status();

    Ui::MainWindow *ui;
    bool dragging = false;
    int drag_x = 0;
    int drag_y = 0;
    bool moved = false;
    QString status;
    QTimer *animation_timer = nullptr;
    QTimer *probe_timer = nullptr;
    int font_id = -1;
    SettingsFileDialog *editor = nullptr;
    int logo = 0;
    bool exiting = false;
};
