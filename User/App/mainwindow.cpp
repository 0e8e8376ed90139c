#include "mainwindow.h"

#include "buffmanage.h"
#include "communication.h"
#include "debuglog.h"
#include "logline.h"
#include "myfontloader.h"
#include "platform_device.h"
#include "settingmanage.h"
#include "settingsfiledialog.h"
#include "uartprobe.h"
#include "ui_mainwindow.h"
#include "uimanage.h"
#include "upgvermanage.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QFontDatabase>
#include <QGraphicsDropShadowEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QTimer>

namespace
{

constexpr int kShadowBlurRadius = 10;
const char *const kDefaultUnlockCode = "QW864";

// Text typed into the window since the last Enter.
QString g_typed;

} // namespace

QString MainWindow::unlock_code()
{
    // Two capital letters and three digits. Anything else is a mistake in the set-up (a
    // single letter would let nearly any typing open the editor), so the default stays.
    static const QRegularExpression kCodeForm(QStringLiteral("^[A-Z]{2}[0-9]{3}$"));
    const QString code = qEnvironmentVariable("T3947_UNLOCK_CODE");
    return kCodeForm.match(code).hasMatch() ? code : QString(kDefaultUnlockCode);
}

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), ui(new Ui::MainWindow)
{
    Q_INIT_RESOURCE(headset);
    ui->setupUi(this);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(kWindowWidth, kWindowHeight);
    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setOffset(0, 0);
    shadow->setColor(QColor("#444444"));
    shadow->setBlurRadius(kShadowBlurRadius);
    setGraphicsEffect(shadow);

    logo = SettingManage::get_instance()->get_value("Config/Logo").toInt();
    ui->lb_Menu_ZO->setVisible(logo == 0);
    ui->lb_Manu_BM->setVisible(logo != 0);

    font_id = MyFontLoader::get_instance()->get_font_id(MyFontLoader::kRegular);
    const QString family = QFontDatabase::applicationFontFamilies(font_id).value(0);
    qDebug() << "msyh_r = " << family;
    if (!family.isEmpty()) {
        QFont font(family);
        font.setPixelSize(kStatusFontPx);
        ui->lb_LinkNote->setFont(font);
        ui->lb_FileNote->setFont(font);
    }
    ui->lb_FileNote->hide();

    animation_timer = new QTimer(this);
    probe_timer = new QTimer();
    connect(probe_timer, &QTimer::timeout, this, &MainWindow::slot_probe_timeout);
    status = tr("请连接设备");
    connect(animation_timer, &QTimer::timeout, this, &MainWindow::animate_status);
    animation_timer->start(kAnimationTickMs);
    probe_timer->start(kProbeLimitMs);

    connect(UartProbe::get_instance(), &UartProbe::signal_find_dev, this, &MainWindow::slot_find_dev);
    connect(UartProbe::get_instance(), &UartProbe::signal_port_denied, this, &MainWindow::slot_port_denied);
    connect(UartProbe::get_instance(), &UartProbe::signal_port_busy, this, &MainWindow::slot_port_busy);
    UiManage *manager = UiManage::get_instance();
    connect(manager, &UiManage::signal_UiList_all_finished, this, &MainWindow::slot_not_find_dev);
    manager->start_manage();
    UartProbe::get_instance()->Start();
}

MainWindow::~MainWindow()
{
    delete ui;
    delete animation_timer;
    delete probe_timer;
}

bool MainWindow::probe_timer_active() const
{
    return probe_timer->isActive();
}

void MainWindow::animate_status()
{
    static int tick = 0;
    const int dots = tick % 4;
    ++tick;
    // Centred with room for all three dots and left-aligned from there, so the text stays in
    // its place while the dots come and go.
    QLabel *note = ui->lb_LinkNote;
    const int full = note->fontMetrics().horizontalAdvance(status + QStringLiteral("..."));
    note->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    note->setIndent(qMax(0, (note->contentsRect().width() - full) / 2));
    note->clear();
    note->setText(status + QString(dots, '.'));
    // The operator learns that debuglog.txt is not written (a refused link, a full disk).
    const QString problem = debuglog_problem();
    ui->lb_FileNote->setText(problem.isEmpty() ? QString() : tr("日志未写入：%1").arg(problem));
    ui->lb_FileNote->setVisible(!problem.isEmpty());
}

void MainWindow::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    dragging = true;
    moved = false;
    drag_x = event->globalPos().x() - pos().x();
    drag_y = event->globalPos().y() - pos().y();
    event->accept();
}

void MainWindow::mouseMoveEvent(QMouseEvent *event)
{
    if (!dragging)
        return;
    moved = true;
    move(event->globalPos().x() - drag_x, event->globalPos().y() - drag_y);
    event->accept();
}

void MainWindow::mouseReleaseEvent(QMouseEvent *)
{
    dragging = false;
    if (moved)
        return;
    UartProbe::get_instance()->request_rescan();
    UartProbe::get_instance()->Start();
    status = tr("请连接设备");
    probe_timer->start(kProbeLimitMs);
}

void MainWindow::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (g_typed.contains(unlock_code())) {
            editor = new SettingsFileDialog(nullptr);
            editor->setWindowTitle("ini文件编辑");
            editor->setModal(true);
            editor->setAttribute(Qt::WA_DeleteOnClose);
            editor->show();
        }
        g_typed.clear();
        return;
    }
    g_typed += event->text();
}

void MainWindow::slot_hide_this()
{
    hide();
}

void MainWindow::slot_probe_timeout()
{
    probe_timer->stop();
    status = tr("点击屏幕扫描");
    UartProbe::get_instance()->Stop();
}

void MainWindow::slot_find_dev()
{
    probe_timer->stop();
    hide();
    status = tr("点击屏幕扫描");
    UartProbe::get_instance()->Stop();
}

void MainWindow::slot_not_find_dev()
{
    status = tr("点击屏幕扫描");
    show();
}

void MainWindow::slot_port_denied(const QString &port, const QString &os_text)
{
    const QString path = serial_port_location(port);
    // The group is worth joining only when it may read and write the device and is not root's.
    const QString group = device_access_group(path);
    LOG_PLAIN("%s: permission denied (%s); group of the device: %s", qUtf8Printable(path),
              qUtf8Printable(os_text), group.isEmpty() ? "none that may use it" : qUtf8Printable(group));
    status = group.isEmpty() ? tr("无权限打开串口 %1：请安装 udev 规则 %2").arg(path, kUdevRuleName)
                             : tr("无权限打开串口 %1：请将用户加入 %2 组，或安装 udev 规则 %3")
                                   .arg(path, group, kUdevRuleName);
    ui->lb_LinkNote->setToolTip(status);
}

void MainWindow::slot_port_busy(const QString &port, qint64 holder_pid, const QString &holder_name)
{
    const QString path = serial_port_location(port);
    // Nothing to install or join: the port is free again once its holder lets it go.
    status = holder_pid != 0 ? tr("串口 %1 正被进程 %2（%3）使用").arg(path).arg(holder_pid).arg(holder_name)
                             : tr("串口 %1 正被另一个程序使用").arg(path);
    ui->lb_LinkNote->setToolTip(status);
}

void MainWindow::on_pb_Close_clicked()
{
    close();
}

void MainWindow::on_pb_Minimize_clicked()
{
    showMinimized();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    disconnect(UartProbe::get_instance(), &UartProbe::signal_find_dev, this, &MainWindow::slot_find_dev);
    disconnect(UiManage::get_instance(), &UiManage::signal_UiList_all_finished, this,
               &MainWindow::slot_not_find_dev);
    exiting = true;
    status = tr("正在退出");
    UartProbe::get_instance()->Stop();
    UiManage::get_instance()->stop_manage();
    // The closed cards delete themselves later, and with them their workers, which stop and
    // close their sessions. That has to happen now, while the registry and the FIFOs the
    // workers still use exist.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    UartProbe::destroy_instance();
    UiManage::destroy_instance();
    Communication::destroy_instance();
    BuffManage::destroy_instance();
    UpgVerManage::destroy_instance();
    SettingManage::destroy_instance();
    event->accept();
}
