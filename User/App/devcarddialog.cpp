#include "devcarddialog.h"

#include "debuglog.h"
#include "devicetext.h"
#include "devtype.h"
#include "failurecause.h"
#include "logline.h"
#include "myfontloader.h"
#include "platform_device.h"
#include "reportpoll.h"
#include "test.h"
#include "ui_devcarddialog.h"
#include "upgradedev.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFontDatabase>
#include <QGraphicsDropShadowEffect>
#include <QMouseEvent>
#include <QSerialPortInfo>
#include <QTimer>

namespace
{

constexpr int kCardWidth = 610;
constexpr int kCardHeight = 330;
constexpr int kShadowBlurRadius = 10;
constexpr int kPageCount = 11;

const char *const kTopDarkStyle =
    "background-color:rgb(9, 7, 35);border-bottom-left-radius:0px;border-bottom-right-radius:0px;";
const char *const kTopLightStyle =
    "background-color:rgb(255, 255, 255);border-bottom-left-radius:0px;border-bottom-right-radius:0px;";

// The role placeholder makes the worker upgrade both processors for the new role.
const char *const kNoVersion = "V0.0.0.0";

// The device line in the title bar: quiet on the dark bar and on the white one.
const char *const kIdentDarkStyle = "background:transparent;color:rgb(170, 170, 196);";
const char *const kIdentLightStyle = "background:transparent;color:rgb(120, 120, 120);";
const char *const kIdentGoneDarkStyle = "background:transparent;color:rgb(240, 110, 110);";
const char *const kIdentGoneLightStyle = "background:transparent;color:rgb(200, 40, 40);";
const char *const kDisabledButtonStyle =
    "color:rgb(250, 250, 250);background-color:rgb(196, 196, 196);border-radius:20px;";
const char *const kIdentSeparator = "  \u00b7  ";
// The form's line under the firmware version: 202, 180, 193 x 1.
constexpr int kSeparatorMinWidth = 193;
constexpr int kSeparatorCentreX = 202 + kSeparatorMinWidth / 2;
constexpr int kSeparatorMarginPx = 16;

const char *const kNoteStyle = "color:rgb(110, 110, 110);";
const char *const kWarningNoteStyle = "color:rgb(204, 85, 0);";

// The line under the configuration question: what YES will write.
QString configuration_text(const ConfigChoice &c)
{
    const QString flag = QString::number(c.nvs_default_flag);
    if (c.entry.isEmpty())
        return QCoreApplication::translate(
                   "DevCardDialog",
                   "未选择国家码条目（Config/CountryCodeChose 为空）：将写入国家码 0x00，无线默认值标志 %1")
            .arg(flag);
    if (!c.entry_exists)
        return QCoreApplication::translate(
                   "DevCardDialog",
                   "国家码条目 %1 不存在（缺少 CountryCode/%1）：将写入国家码 0x00，无线默认值标志 %2")
            .arg(c.entry, flag);
    return QCoreApplication::translate("DevCardDialog", "将写入：国家码条目 %1，国家码 %2，无线默认值标志 %3")
        .arg(c.entry, c.code_text(), flag);
}

// Set once by the program's stop request, read by the cards it closes (GUI thread only).
QString g_stop_cause = QStringLiteral("the card was closed");

// The type text the device reports for a role.
QString type_text_of(int dev_type)
{
    switch (dev_type) {
    case kDevTypeMaster:
        return QStringLiteral("t3947-BS");
    case kDevTypeSlave:
        return QStringLiteral("t3947-PU");
    default:
        return QStringLiteral("t3947-XX");
    }
}

QString family_of(int font_id)
{
    return QFontDatabase::applicationFontFamilies(font_id).value(0);
}

QFont make_font(const QString &family, int weight, int pixel_size)
{
    QFont font(family);
    font.setStyleStrategy(QFont::PreferAntialias);
    font.setWeight(weight);
    font.setPixelSize(pixel_size);
    return font;
}

} // namespace

bool DevCardDialog::page_locks_close(int page)
{
    switch (page) {
    case DevCardDialog::kPageUpgrading:
    case DevCardDialog::kPageUpgradeOk:
    case DevCardDialog::kPageCommonProgress:
    case DevCardDialog::kPageCommonFail:
        return true;
    default:
        return false;
    }
}

DevCardDialog::DevCardDialog(const CardInfo &card_info, QWidget *parent)
    : QDialog(parent), ui(new Ui::DevCardDialog), info(card_info)
{
    Q_INIT_RESOURCE(headset);
    ui->setupUi(this);
    resize(kCardWidth, kCardHeight);
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setOffset(0, 0);
    shadow->setColor(QColor("#444444"));
    shadow->setBlurRadius(kShadowBlurRadius);
    setGraphicsEffect(shadow);

    apply_fonts();
    fit_labels();
    show_page(kPageSetCountryCode);
    update_ident();
    show_file_problem();

    upgrade_worker = new UpgradeDev(info.port_name, nullptr);
    test_worker = new Test(nullptr);
    connect(upgrade_worker, &UpgradeDev::signal_upg_progress, this,
            &DevCardDialog::slot_set_upgrade_progressBar_value);
    connect(upgrade_worker, &UpgradeDev::signal_upg_finished, this, &DevCardDialog::slot_upg_finished);
    connect(test_worker, &Test::signal_test_progress, this,
            &DevCardDialog::slot_set_common_progressBar_value);
    connect(test_worker, &Test::signal_test_finished, this, &DevCardDialog::slot_test_finished);

    port_node = port_identity(info.port_name);
    presence_timer = new QTimer(this);
    connect(presence_timer, &QTimer::timeout, this, &DevCardDialog::check_presence);
    presence_timer->start(kPresenceCheckMs);
}

DevCardDialog::~DevCardDialog()
{
    // The workers end first: the record says what a stopped upgrade left behind.
    upgrade_worker->stop_and_wait();
    test_worker->stop_and_wait();
    if (op_running)
        record_finish(QStringLiteral("stopped"), FailureCause());
    delete ui;
    delete upgrade_worker;
    delete test_worker;
}

void DevCardDialog::apply_fonts()
{
    MyFontLoader *loader = MyFontLoader::get_instance();
    font_id_m = loader->get_font_id(MyFontLoader::kMedium);
    font_id_b = loader->get_font_id(MyFontLoader::kBold);
    font_id_r = loader->get_font_id(MyFontLoader::kRegular);
    const QString medium = family_of(font_id_m);
    const QString bold = family_of(font_id_b);
    const QString regular = family_of(font_id_r);
    qDebug() << "msyh_m = " << medium;
    qDebug() << "msyh_b = " << bold;
    qDebug() << "msyh_r = " << regular;

    const struct {
        const QString &family;
        int weight;
        int size;
        QList<QWidget *> widgets;
    } table[] = {
        {medium, QFont::Medium, 36, {ui->lb_DevLogoName_CH}},
        {medium, QFont::Medium, 35, {ui->lb_DevLogoName_EN}},
        {bold, QFont::Bold, 21, {ui->pb_MasterDev, ui->pb_SlaveDev}},
        {regular,
         QFont::Normal,
         22,
         {ui->lb_DevMcuVer, ui->lb_Upg_Notice_2, ui->lb_Unknown_dev, ui->lb_UnknownDev_Chose,
          ui->lb_SetCountryCode_Notice}},
        {regular, QFont::Normal, 14, {ui->lb_LatestMcuVer}},
        {regular, QFont::Normal, 10, {ui->lb_AppVer}},
        {regular, QFont::Normal, 15, {ui->lb_Upg_McuVer, ui->lb_Upg_NewMcuVer}},
        {regular, QFont::Normal, 24, {ui->lb_Upg_Notice, ui->lb_Upging_NewMcuVer, ui->lb_Fail_Notice_Common}},
        {regular,
         QFont::Normal,
         20,
         {ui->pb_Upg_Yes, ui->pb_Upg_No, ui->pb_Upg_No_2, ui->pb_Upg_Yes_2, ui->pb_UnknownDev_Chose_No,
          ui->pb_UnknownDev_Chose_Yes, ui->lb_MS_Master, ui->lb_MS_Slave, ui->lb_UnknownDev_M,
          ui->lb_UnknownDev_S, ui->pb_SetCountryCode_No, ui->pb_SetCountryCode_Yes}},
        {regular, QFont::Normal, 18, {ui->lb_Upging_PgValue, ui->lb_PgValue_Common}},
        {regular, QFont::Normal, 12, {ui->lb_DevIdent, ui->lb_RecordNote}},
        {regular,
         QFont::Normal,
         14,
         {ui->lb_Upg_Fail_Cause, ui->lb_Fail_Cause_Common, ui->lb_SetCountryCode_Detail,
          ui->lb_Upging_Notice}},
    };
    for (const auto &row : table) {
        const QFont font = make_font(row.family, row.weight, row.size);
        for (QWidget *w : row.widgets)
            w->setFont(font);
    }
}

void DevCardDialog::fit_labels()
{
    // The form's heights are those of a smaller font: descenders and the lower strokes of
    // the Chinese texts were cut. Growing around the centre keeps each text where it was.
    const QList<QLabel *> centred = {
        ui->lb_DevMcuVer,         ui->lb_LatestMcuVer,     ui->lb_AppVer,
        ui->lb_Upg_NewMcuVer,     ui->lb_Upg_McuVer,       ui->lb_Upg_Notice,
        ui->lb_Upging_NewMcuVer,  ui->lb_Upg_Notice_2,     ui->lb_MS_Master,
        ui->lb_MS_Slave,          ui->lb_Unknown_dev,      ui->lb_UnknownDev_M,
        ui->lb_UnknownDev_S,      ui->lb_UnknownDev_Chose, ui->lb_SetCountryCode_Notice,
        ui->lb_Fail_Notice_Common};
    // Left-aligned labels with a fixed text also need its width.
    const QList<QPair<QLabel *, QString>> sized = {{ui->lb_DevLogoName_CH, ui->lb_DevLogoName_CH->text()},
                                                   {ui->lb_DevLogoName_EN, ui->lb_DevLogoName_EN->text()},
                                                   {ui->lb_Upging_PgValue, QStringLiteral("100%")},
                                                   {ui->lb_PgValue_Common, QStringLiteral("100%")}};
    auto grow = [](QLabel *l, int width) {
        const QFontMetrics fm(l->font());
        QRect g = l->geometry();
        const int need = fm.height() + 2;
        if (g.height() < need) {
            g.moveTop(g.top() - (need - g.height()) / 2);
            g.setHeight(need);
        }
        g.setWidth(qMax(g.width(), width));
        l->setGeometry(g);
    };
    for (QLabel *l : centred)
        grow(l, 0);
    for (const auto &entry : sized)
        grow(entry.first, QFontMetrics(entry.first->font()).horizontalAdvance(entry.second) + 4);
}

QString DevCardDialog::port_identity(const QString &port_name)
{
    // A port named by its path (a virtual headset's pty) has no entry in the system's list.
    const QString path = port_name.contains('/') ? port_name : QSerialPortInfo(port_name).systemLocation();
    return device_node_identity(path);
}

void DevCardDialog::update_ident()
{
    QLabel *label = ui->lb_DevIdent;
    const QFontMetrics fm(label->font());
    const QString type = printable_device_text(info.dev_type_text.isEmpty() ? type_text_of(info.dev_type)
                                                                            : info.dev_type_text);
    const QString mcu = printable_device_text(info.mcu_ver);
    const QString hw = printable_device_text(info.hd_ver);
    const QString zek = printable_device_text(info.zek_ver);
    const QString sep = QString::fromUtf8(kIdentSeparator);
    QString first = info.port_name;
    QString second;
    if (disconnected) {
        second = tr("已断开连接");
        label->setToolTip(
            tr("端口 %1 已断开连接。关闭此卡片，重新插入耳机后点击主界面扫描。").arg(info.port_name));
    } else {
        first += sep + type;
        second = QStringLiteral("MCU %1%2HW %3%4ZEK %5").arg(mcu, sep, hw, sep, zek);
        label->setToolTip(tr("端口：%1\n设备类型：%2\nMCU 固件版本：%3\n硬件版本：%4\n无线模块固件版本：%5")
                              .arg(info.port_name, type, mcu, hw, zek));
    }
    label->setText(fm.elidedText(first, Qt::ElideMiddle, label->width()) + '\n' +
                   fm.elidedText(second, Qt::ElideRight, label->width()));
    label->setStyleSheet(disconnected ? (light_top ? kIdentGoneLightStyle : kIdentGoneDarkStyle)
                                      : (light_top ? kIdentLightStyle : kIdentDarkStyle));
}

void DevCardDialog::check_presence()
{
    show_file_problem();
    // A running worker reports a lost port itself; only an idle card watches the port.
    if (disconnected || op_running || upgrade_worker->isRunning() || test_worker->isRunning())
        return;
    // Gone, or a new device node under the same name: the adapter was unplugged meanwhile.
    if (port_identity(info.port_name) == port_node)
        return;
    disconnected = true;
    presence_timer->stop();
    LOG_PLAIN("%s disconnected", qUtf8Printable(info.port_name));
    disable_device_buttons();
    update_ident();
}

void DevCardDialog::disable_device_buttons()
{
    // The buttons that would talk to the headset; the ones that only move between pages stay.
    for (QPushButton *b : {ui->pb_MS_Master, ui->pb_MS_Slave})
        b->setEnabled(false);
    // The form's style sheets give the yes buttons no disabled look of their own.
    for (QPushButton *b :
         {ui->pb_SetCountryCode_Yes, ui->pb_UnknownDev_Chose_Yes, ui->pb_Upg_Yes, ui->pb_Upg_Yes_2}) {
        b->setEnabled(false);
        b->setStyleSheet(kDisabledButtonStyle);
    }
}

void DevCardDialog::show_cause(QLabel *label, const FailureCause &cause)
{
    label->setText(cause.text());
    label->setToolTip(cause.text());
}

void DevCardDialog::record_start(const QString &operation)
{
    op_running = true;
    op = ServiceEntry();
    op.started = QDateTime::currentDateTime();
    op.port = info.port_name;
    op.type_before = info.dev_type_text.isEmpty() ? type_text_of(info.dev_type) : info.dev_type_text;
    op.mcu_before = info.mcu_ver;
    op.hw_before = info.hd_ver;
    op.zek_before = info.zek_ver;
    op.operation = operation;
}

void DevCardDialog::record_finish(const QString &result, const FailureCause &cause)
{
    if (!op_running)
        return;
    op_running = false;
    // After a failed or stopped upgrade nobody knows what the device holds now.
    const bool known = result == QLatin1String("ok") || op.operation == QLatin1String("configuration");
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
    record_problem.clear();
    service_record::append(op, QStringLiteral("."), &record_problem);
    show_file_problem();
}

void DevCardDialog::show_file_problem()
{
    const QString log = debuglog_problem();
    const QString text = !record_problem.isEmpty() ? tr("服务记录未写入：%1").arg(record_problem)
                         : !log.isEmpty()          ? tr("日志未写入：%1").arg(log)
                                                   : QString();
    QLabel *note = ui->lb_RecordNote;
    note->setText(QFontMetrics(note->font()).elidedText(text, Qt::ElideMiddle, note->width()));
    note->setToolTip(text);
    note->setVisible(!text.isEmpty());
}

void DevCardDialog::set_top_style(bool light)
{
    light_top = light;
    update_ident();
    if (light) {
        ui->lb_Top->setStyleSheet(kTopLightStyle);
        ui->lb_Logo_BrinMar->hide();
        ui->lb_Logo_ZUNO->hide();
        ui->pb_Close->hide();
        ui->pb_Minimize->hide();
        return;
    }
    ui->lb_Top->setStyleSheet(kTopDarkStyle);
    ui->lb_Logo_BrinMar->setVisible(info.logo == 1);
    ui->lb_Logo_ZUNO->setVisible(info.logo != 1);
    ui->pb_Close->show();
    ui->pb_Minimize->show();
}

void DevCardDialog::show_page(int n)
{
    if (n < 0 || n >= kPageCount)
        return;
    set_top_style(page_locks_close(n));
    switch (n) {
    case kPageMain: {
        ui->lb_DevLogoName_CH->setVisible(info.language == 0);
        ui->lb_DevLogoName_EN->setVisible(info.language != 0);
        QPushButton *shown = info.dev_type == kDevTypeMaster ? ui->pb_MasterDev : ui->pb_SlaveDev;
        QPushButton *hidden = info.dev_type == kDevTypeMaster ? ui->pb_SlaveDev : ui->pb_MasterDev;
        shown->show();
        hidden->hide();
        if (info.language != 0)
            shown->setGeometry(366, 64, 180, 30);
        else
            shown->setGeometry(323, 56, 100, 30);
        ui->lb_DevMcuVer->setText(tr("固件版本：") + printable_device_text(info.mcu_ver));
        {
            // The line under the version is as wide as the version text, around its own centre.
            const int text =
                QFontMetrics(ui->lb_DevMcuVer->font()).horizontalAdvance(ui->lb_DevMcuVer->text());
            const int width = qMax(kSeparatorMinWidth, text + kSeparatorMarginPx);
            ui->label_4->setGeometry(kSeparatorCentreX - width / 2, ui->label_4->y(), width,
                                     ui->label_4->height());
        }
        ui->lb_AppVer->setText(info.app_ver);
        ui->lb_LatestMcuVer->hide();
        break;
    }
    case kPageUpgradeNotice:
        ui->lb_Upg_McuVer->setText(tr("当前固件版本为") + printable_device_text(info.mcu_ver));
        ui->lb_Upg_NewMcuVer->setText(tr("最新固件版本为") + info.upg_mcu_ver);
        break;
    case kPageUpgrading:
        ui->prgBar_Upg->setValue(0);
        ui->lb_Upging_PgValue->setText("0%");
        // A change of role installs the other role's firmware: name that one, not the
        // version offered for the current role.
        ui->lb_Upging_NewMcuVer->setText(tr("升级固件版本为") + (to_master  ? info.bs_mcu_ver
                                                                 : to_slave ? info.pu_mcu_ver
                                                                            : info.upg_mcu_ver));
        break;
    case kPageMsSwitch: {
        const bool master = info.dev_type == kDevTypeMaster;
        const bool slave = info.dev_type == kDevTypeSlave;
        ui->pb_MS_M->setVisible(master);
        ui->pb_MS_Slave->setVisible(!slave);
        ui->pb_MS_S->setVisible(slave);
        ui->pb_MS_Master->setVisible(!master);
        break;
    }
    case kPageSetCountryCode: {
        const ConfigChoice choice = ConfigChoice::from_settings();
        ui->lb_SetCountryCode_Detail->setText(configuration_text(choice));
        ui->lb_SetCountryCode_Detail->setStyleSheet(choice.entry_exists ? kNoteStyle : kWarningNoteStyle);
        break;
    }
    case kPageCommonProgress:
        ui->prgBar_Common->setValue(0);
        ui->lb_PgValue_Common->setText("0%");
        break;
    default:
        break;
    }
    ui->stackedWidget->setCurrentIndex(n);
}

void DevCardDialog::set_stop_cause(const QString &cause)
{
    g_stop_cause = cause;
}

void DevCardDialog::wait_ms(int n)
{
    // On a monotonic clock: a wait that spans midnight or a clock change still ends.
    wait_processing_events(n, nullptr);
}

UpgRequest DevCardDialog::own_request() const
{
    UpgRequest req;
    req.dev_type = info.dev_type;
    req.mcu_ver = info.mcu_ver;
    req.zek_ver = info.zek_ver;
    req.hd_ver = info.hd_ver;
    req.upg_mcu_ver = info.upg_mcu_ver;
    req.upg_zek_ver = info.upg_zek_ver;
    return req;
}

UpgRequest DevCardDialog::to_master_request() const
{
    UpgRequest req;
    req.dev_type = kDevTypeMaster;
    req.mcu_ver = kNoVersion;
    req.zek_ver = kNoVersion;
    req.hd_ver = info.hd_ver;
    req.upg_mcu_ver = info.bs_mcu_ver;
    req.upg_zek_ver = info.bs_zek_ver;
    return req;
}

UpgRequest DevCardDialog::to_slave_request() const
{
    UpgRequest req;
    req.dev_type = kDevTypeSlave;
    req.mcu_ver = kNoVersion;
    req.zek_ver = kNoVersion;
    req.hd_ver = info.hd_ver;
    req.upg_mcu_ver = info.pu_mcu_ver;
    req.upg_zek_ver = info.pu_zek_ver;
    return req;
}

void DevCardDialog::on_pb_SetCountryCode_Yes_clicked()
{
    test_worker->set_port(info.port_name);
    show_page(kPageCommonProgress);
    if (test_worker->start_test(Test::kJobConfigureHeadset) == 0)
        record_start(QStringLiteral("configuration"));
}

void DevCardDialog::on_pb_SetCountryCode_No_clicked()
{
    show_page(kPageMain);
}

void DevCardDialog::slot_test_finished(bool flag)
{
    const FailureCause cause = flag ? FailureCause() : test_worker->failure_cause();
    const ConfigChoice written = test_worker->last_choice();
    op.country_entry = written.entry;
    op.country_code = written.code_text();
    record_finish(flag ? QStringLiteral("ok") : QStringLiteral("failed"), cause);
    show_cause(ui->lb_Fail_Cause_Common, cause);
    if (flag) {
        show_page(kPageUpgradeOk);
        wait_ms(kResultPageMs);
        show_page(kPageMain);
    } else {
        show_page(kPageCommonFail);
        wait_ms(kResultPageMs);
        show_page(kPageSetCountryCode);
    }
}

void DevCardDialog::slot_set_common_progressBar_value(int value)
{
    ui->prgBar_Common->setValue(value);
    ui->lb_PgValue_Common->setText(QString::number(value) + "%");
}

void DevCardDialog::on_pb_MasterDev_clicked()
{
    if (info.ms_func == 1)
        show_page(kPageMsSwitch);
}

void DevCardDialog::on_pb_SlaveDev_clicked()
{
    if (info.ms_func == 1)
        show_page(kPageMsSwitch);
}

void DevCardDialog::on_pb_MS_M_clicked()
{
    show_page(kPageMain);
}

void DevCardDialog::on_pb_MS_S_clicked()
{
    show_page(kPageMain);
}

void DevCardDialog::on_pb_MS_Master_clicked()
{
    if (upgrade_worker->Start(to_master_request()) == -1)
        return;
    record_start(QStringLiteral("role change to master"));
    to_master = true;
    show_page(kPageUpgrading);
}

void DevCardDialog::on_pb_MS_Slave_clicked()
{
    if (upgrade_worker->Start(to_slave_request()) == -1)
        return;
    record_start(QStringLiteral("role change to slave"));
    to_slave = true;
    show_page(kPageUpgrading);
}

void DevCardDialog::slot_set_upgrade_progressBar_value(int value)
{
    ui->prgBar_Upg->setValue(value);
    ui->lb_Upging_PgValue->setText(QString::number(value) + "%");
    QApplication::processEvents();
}

void DevCardDialog::slot_upg_finished(bool flag)
{
    if (!flag) {
        const FailureCause cause = upgrade_worker->failure_cause();
        record_finish(QStringLiteral("failed"), cause);
        show_cause(ui->lb_Upg_Fail_Cause, cause);
        wait_ms(kUpgradeFailPauseMs);
        show_page(kPageUpgradeFail);
        return;
    }
    if (to_master) {
        info.dev_type = kDevTypeMaster;
        info.upg_mcu_ver = info.bs_mcu_ver;
        info.upg_zek_ver = info.bs_zek_ver;
    } else if (to_slave) {
        info.dev_type = kDevTypeSlave;
        info.upg_mcu_ver = info.pu_mcu_ver;
        info.upg_zek_ver = info.pu_zek_ver;
    }
    if (to_master || to_slave)
        info.dev_type_text = type_text_of(info.dev_type);
    info.mcu_ver = info.upg_mcu_ver;
    info.zek_ver = info.upg_zek_ver;
    record_finish(QStringLiteral("ok"), FailureCause());
    update_ident();
    show_page(kPageUpgradeOk);
    wait_ms(kResultPageMs);
    show_page(kPageMain);
    to_master = false;
    to_slave = false;
}

void DevCardDialog::on_pb_Upg_Yes_2_clicked()
{
    const UpgRequest req = to_master ? to_master_request() : to_slave ? to_slave_request() : own_request();
    if (upgrade_worker->Start(req) == -1)
        return;
    record_start(to_master  ? QStringLiteral("role change to master")
                 : to_slave ? QStringLiteral("role change to slave")
                            : QStringLiteral("upgrade"));
    show_page(kPageUpgrading);
}

void DevCardDialog::on_pb_Upg_No_2_clicked()
{
    show_page(info.dev_type == kDevTypeMaster || info.dev_type == kDevTypeSlave ? kPageMain
                                                                                : kPageUnknownDev);
    to_master = false;
    to_slave = false;
}

void DevCardDialog::on_pb_UnknownDev_M_clicked()
{
    unknown_choice = 0;
    ui->lb_UnknownDev_Chose->setText(tr("将耳机设置为主耳机？"));
    show_page(kPageUnknownDevChose);
}

void DevCardDialog::on_pb_UnknownDev_S_clicked()
{
    unknown_choice = 1;
    ui->lb_UnknownDev_Chose->setText(tr("将耳机设置为从耳机？"));
    show_page(kPageUnknownDevChose);
}

void DevCardDialog::on_pb_UnknownDev_Chose_Yes_clicked()
{
    if (unknown_choice == 1)
        on_pb_MS_Slave_clicked();
    else
        on_pb_MS_Master_clicked();
}

void DevCardDialog::on_pb_UnknownDev_Chose_No_clicked()
{
    show_page(kPageUnknownDev);
}

void DevCardDialog::on_pb_Upg_Yes_clicked()
{
    if (upgrade_worker->Start(own_request()) == -1)
        return;
    record_start(QStringLiteral("upgrade"));
    show_page(kPageUpgrading);
}

void DevCardDialog::on_pb_Upg_No_clicked()
{
    show_page(kPageMain);
}

void DevCardDialog::on_pb_Minimize_clicked()
{
    showMinimized();
}

void DevCardDialog::on_pb_Close_clicked()
{
    close();
}

void DevCardDialog::slot_close()
{
    close();
}

void DevCardDialog::reject()
{
    // QDialog's own reject would hide and delete the card without its close handling.
    if (!page_locks_close(ui->stackedWidget->currentIndex()))
        close();
}

void DevCardDialog::closeEvent(QCloseEvent *event)
{
    // The window system's close (its button, Alt+F4) obeys the same rule as the card's own
    // buttons; the program's shutdown (slot_close) always goes ahead.
    if (event->spontaneous() && page_locks_close(ui->stackedWidget->currentIndex())) {
        event->ignore();
        return;
    }
    emit signal_Dialog_finished(this);
    event->accept();
}

void DevCardDialog::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    dragging = true;
    drag_offset = event->globalPos() - pos();
}

void DevCardDialog::mouseMoveEvent(QMouseEvent *event)
{
    if (dragging)
        move(event->globalPos() - drag_offset);
}

void DevCardDialog::mouseReleaseEvent(QMouseEvent *)
{
    dragging = false;
}
