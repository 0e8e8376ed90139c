/*
 * Draws a device card as a frameless window and leaves each decision about the flow to its
 * CardFlow. A button slot passes its click to the flow; the flow answers with signal_page_changed,
 * and render_page() fills in that page's widgets before switching the stack to it. Results arrive
 * by separate signals ahead of their page, so the failure text is in place when the page appears.
 * Fonts are set first and labels are measured afterwards, since the sizes depend on them. Closing
 * follows page_locks_close(): on a locking page only a close() made by the program itself gets
 * through.
 */
#include "devcarddialog.h"

#include "debuglog.h"
#include "devicetext.h"
#include "devtype.h"
#include "failurecause.h"
#include "logline.h"
#include "myfontloader.h"
#include "test.h"
#include "ui_devcarddialog.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QGraphicsDropShadowEffect>
#include <QMouseEvent>

namespace
{

constexpr int kCardWidth = 610;
constexpr int kCardHeight = 330;
constexpr int kShadowBlurRadius = 10;

// The dark bar belongs to the pages that can be closed, the light one to those that lock the
// close; set_top_style() switches between them.
const char *const kTopDarkStyle =
    "background-color:rgb(9, 7, 35);border-bottom-left-radius:0px;border-bottom-right-radius:0px;";
const char *const kTopLightStyle =
    "background-color:rgb(255, 255, 255);border-bottom-left-radius:0px;border-bottom-right-radius:0px;";

// The device line in the title bar: quiet on the dark bar and on the white one.
const char *const kIdentDarkStyle = "background:transparent;color:rgb(170, 170, 196);";
const char *const kIdentLightStyle = "background:transparent;color:rgb(120, 120, 120);";
// Reddish variants for a card whose port is gone, one for each bar colour.
const char *const kIdentGoneDarkStyle = "background:transparent;color:rgb(240, 110, 110);";
const char *const kIdentGoneLightStyle = "background:transparent;color:rgb(200, 40, 40);";
const char *const kDisabledButtonStyle =
    "color:rgb(250, 250, 250);background-color:rgb(196, 196, 196);border-radius:20px;";
// Decoded with fromUtf8() in update_ident(), so the compiler's execution character set has to be
// UTF-8 for the dot to come out right.
const char *const kIdentSeparator = "  \u00b7  ";
// The form's line under the firmware version: 202, 180, 193 x 1.
constexpr int kSeparatorMinWidth = 193;
// Integer arithmetic: 202 + 193 / 2 = 202 + 96 = 298, the x around which render_page() centres the
// line.
constexpr int kSeparatorCentreX = 202 + kSeparatorMinWidth / 2;
// Added once to the text width, so the line reaches 8 pixels past the text on each side.
constexpr int kSeparatorMarginPx = 16;

const char *const kNoteStyle = "color:rgb(110, 110, 110);";
const char *const kWarningNoteStyle = "color:rgb(204, 85, 0);";

// The line under the configuration question: what YES will write.
QString configuration_text(const ConfigChoice &c)
{
    // Three cases: no entry chosen, an entry that does not exist, and a usable one. The first two
    // say that country code 0x00 will be written; render_page() shows them in the warning colour
    // when entry_exists is false.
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
    // The arguments go in with a single arg() call: chained calls would also replace a "%2" that
    // happened to stand in the entry's name.
    return QCoreApplication::translate("DevCardDialog", "将写入：国家码条目 %1，国家码 %2，无线默认值标志 %3")
        .arg(c.entry, c.code_text(), flag);
}

// A font that did not load has no families; value(0) then gives an empty name instead of failing,
// and Qt picks a default font.
QString family_of(int font_id)
{
    return QFontDatabase::applicationFontFamilies(font_id).value(0);
}

// Sizes are in pixels, not points, because the form is laid out in fixed pixels and the text must
// not grow with the screen's DPI.
QFont make_font(const QString &family, int weight, int pixel_size)
{
    QFont font(family);
    font.setStyleStrategy(QFont::PreferAntialias);
    font.setWeight(weight);
    font.setPixelSize(pixel_size);
    return font;
}

} // namespace

// The order matters: setupUi() creates the widgets, the fonts are applied before anything is
// measured, and the signals are connected before the first page is drawn.
DevCardDialog::DevCardDialog(const CardInfo &card_info, QWidget *parent)
    : QDialog(parent), ui(new Ui::DevCardDialog), flow(new CardFlow(card_info, this))
{
    // Registers the compiled-in resources before setupUi() runs, so that the form can load what it
    // refers to.
    Q_INIT_RESOURCE(headset);
    ui->setupUi(this);
    resize(kCardWidth, kCardHeight);
    // Leaves the area around the card see-through, which the shadow needs to blend with what lies
    // behind the window.
    setAttribute(Qt::WA_TranslucentBackground);
    // Adds to the existing flags so the window stays a dialog. Without a system frame there is no
    // title bar to drag, hence the mouse handlers at the end.
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setOffset(0, 0);
    shadow->setColor(QColor("#444444"));
    shadow->setBlurRadius(kShadowBlurRadius);
    setGraphicsEffect(shadow);

    apply_fonts();
    fit_labels();

    connect(flow, &CardFlow::signal_page_changed, this, &DevCardDialog::render_page);
    connect(flow, &CardFlow::signal_upgrade_progress, this,
            &DevCardDialog::slot_set_upgrade_progressBar_value);
    connect(flow, &CardFlow::signal_common_progress, this, &DevCardDialog::slot_set_common_progressBar_value);
    connect(flow, &CardFlow::signal_upgrade_finished, this, &DevCardDialog::slot_upg_finished);
    connect(flow, &CardFlow::signal_test_finished, this, &DevCardDialog::slot_test_finished);
    connect(flow, &CardFlow::signal_info_changed, this, &DevCardDialog::update_ident);
    connect(flow, &CardFlow::signal_disconnected, this, [this] {
        disable_device_buttons();
        update_ident();
    });
    connect(flow, &CardFlow::signal_files_checked, this, &DevCardDialog::show_file_problem);
    // The flow starts on its first page without emitting a signal, so that page has to be drawn by
    // hand.
    render_page(flow->page());
    update_ident();
    show_file_problem();
}

DevCardDialog::~DevCardDialog()
{
    // The flow records an operation the close cut short and stops its workers.
    delete flow;
    // After flow: its destructor may finish a record and emit signal_files_checked, and
    // show_file_problem() then still writes to ui. Left to the parent's cleanup, flow would go
    // only after ui was deleted.
    delete ui;
}

// Each table row joins a family, weight and pixel size to the widgets that use them. A new text
// widget needs an entry here, or it keeps the form's font; fit_labels() measures with whatever is
// set here.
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

    // family is a reference to one of the three strings above, so the table must not outlive this
    // function.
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
    // Grows height around the centre but width only to the right, and never shrinks. With a font
    // height of 30, a label 20 high at top 100 needs 32: it moves up by (32 - 20) / 2 = 6 to 94
    // and becomes 32 high. A width of 0 leaves the width alone.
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
    // A centred text wider than its label (a translation, or a fallback font with wider
    // glyphs) widens the label around its centre as far as the page allows, and wraps beyond.
    auto widen_centred = [](QLabel *l) {
        // The 4 extra pixels keep the text from touching the label's edges.
        const int need = QFontMetrics(l->font()).horizontalAdvance(l->text()) + 4;
        QRect g = l->geometry();
        if (need <= g.width())
            return;
        // The parent is the page the label sits on; its width is the most a label may take.
        const int room = l->parentWidget() != nullptr ? l->parentWidget()->width() : need;
        const int width = qMin(need, room);
        // Keeps the label inside the page. On a page 610 wide, a label centred at 304 that needs
        // 300 starts at 304 - 150 = 154; one that needs 700 gets 610, starts at 0 and wraps.
        const int left = qBound(0, g.center().x() - width / 2, qMax(0, room - width));
        g.setRect(left, g.top(), width, g.height());
        if (width < need) {
            // Word wrap is switched on before heightForWidth(), which otherwise would measure a
            // single line. The added height extends downwards, as the top stays.
            l->setWordWrap(true);
            g.setHeight(qMax(g.height(), l->heightForWidth(width)));
        }
        l->setGeometry(g);
    };
    // Height first: widen_centred() starts from the geometry that grow() has just set.
    for (QLabel *l : centred) {
        grow(l, 0);
        widen_centred(l);
    }
    // The percentage labels are measured with "100%", their longest text, so they need no resizing
    // as the progress runs.
    for (const auto &entry : sized)
        grow(entry.first, QFontMetrics(entry.first->font()).horizontalAdvance(entry.second) + 4);
}

// Writes the two title bar lines, with the full text in the tooltip. It runs again whenever the
// card data, the connection or the bar colour changes, since all three show in the label.
void DevCardDialog::update_ident()
{
    const CardInfo &info = flow->card_info();
    const bool disconnected = flow->is_disconnected();
    QLabel *label = ui->lb_DevIdent;
    const QFontMetrics fm(label->font());
    // The device's own type text wins; the name derived from dev_type stands in when that is
    // empty, the same rule the service record uses. Text from the device is passed through
    // printable_device_text() before display.
    const QString type = printable_device_text(info.dev_type_text.isEmpty() ? type_text_of(info.dev_type)
                                                                            : info.dev_type_text);
    const QString mcu = printable_device_text(info.mcu_ver);
    const QString hw = printable_device_text(info.hd_ver);
    const QString zek = printable_device_text(info.zek_ver);
    const QString sep = QString::fromUtf8(kIdentSeparator);
    QString first = info.port_name;
    QString second;
    // Once the port is gone the type and versions give way to the notice, and the tooltip tells
    // the operator how to go on.
    if (disconnected) {
        second = tr("已断开连接");
        label->setToolTip(
            tr("端口 %1 已断开连接。关闭此卡片，重新插入耳机后点击主界面扫描。").arg(info.port_name));
    } else {
        first += sep + type;
        // All five values go in with one call, so a "%" sequence in a device's version text is not
        // taken for a placeholder.
        second = QStringLiteral("MCU %1%2HW %3%4ZEK %5").arg(mcu, sep, hw, sep, zek);
        label->setToolTip(tr("端口：%1\n设备类型：%2\nMCU 固件版本：%3\n硬件版本：%4\n无线模块固件版本：%5")
                              .arg(info.port_name, type, mcu, hw, zek));
    }
    // The first line loses its middle, keeping the start of the port name and the end of the type;
    // the second loses its end. Each is cut separately to the label's width.
    label->setText(fm.elidedText(first, Qt::ElideMiddle, label->width()) + '\n' +
                   fm.elidedText(second, Qt::ElideRight, label->width()));
    label->setStyleSheet(disconnected ? (light_top ? kIdentGoneLightStyle : kIdentGoneDarkStyle)
                                      : (light_top ? kIdentLightStyle : kIdentDarkStyle));
}

// Called when the port is lost. Nothing here enables the buttons again, in step with
// is_disconnected(), which stays true for the life of the card.
void DevCardDialog::disable_device_buttons()
{
    // The buttons that would talk to the headset; the ones that only move between pages stay.
    for (QPushButton *b : {ui->pb_MS_Master, ui->pb_MS_Slave})
        b->setEnabled(false);
    // The form's style sheets give the yes buttons no disabled look of their own.
    for (QPushButton *b :
         {ui->pb_SetCountryCode_Yes, ui->pb_UnknownDev_Chose_Yes, ui->pb_Upg_Yes, ui->pb_Upg_Yes_2}) {
        b->setEnabled(false);
        // Replaces the button's whole style sheet, so the rounded corners have to be repeated in
        // kDisabledButtonStyle.
        b->setStyleSheet(kDisabledButtonStyle);
    }
}

void DevCardDialog::show_cause(QLabel *label, const FailureCause &cause)
{
    label->setText(cause.text());
    // The tooltip repeats the text for a cause too long for its label.
    label->setToolTip(cause.text());
}

// Runs on each signal_files_checked. A service record problem takes precedence over a log problem,
// as there is one line for both. The record note goes away once a later line is written; a log
// problem stays, because DebugLog keeps the first one it meets.
void DevCardDialog::show_file_problem()
{
    const QString log = debuglog_problem();
    const QString record_problem = flow->record_problem();
    const QString text = !record_problem.isEmpty() ? tr("服务记录未写入：%1").arg(record_problem)
                         : !log.isEmpty()          ? tr("日志未写入：%1").arg(log)
                                                   : QString();
    QLabel *note = ui->lb_RecordNote;
    // Cut in the middle, so both the kind of problem and the end of its reason stay readable.
    note->setText(QFontMetrics(note->font()).elidedText(text, Qt::ElideMiddle, note->width()));
    note->setToolTip(text);
    note->setVisible(!text.isEmpty());
}

void DevCardDialog::set_top_style(bool light)
{
    // Set before update_ident(), which chooses the text colour by it.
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
    // Exactly one logo shows: logo 1 selects the first, any other value the second.
    ui->lb_Logo_BrinMar->setVisible(flow->card_info().logo == 1);
    ui->lb_Logo_ZUNO->setVisible(flow->card_info().logo != 1);
    ui->pb_Close->show();
    ui->pb_Minimize->show();
}

// Goes through the flow, so its page number and the stack cannot drift apart; render_page() is
// then reached by the signal. A number out of range emits nothing.
void DevCardDialog::show_page(int n)
{
    flow->show_page(n);
}

// Fills in the widgets that depend on the device or the settings, then shows the page. It only
// reads the flow's state, so the flow must have updated that before it emits the page change.
void DevCardDialog::render_page(int n)
{
    const CardInfo &info = flow->card_info();
    set_top_style(page_locks_close(n));
    switch (n) {
    case kPageMain: {
        ui->lb_DevLogoName_CH->setVisible(info.language == 0);
        ui->lb_DevLogoName_EN->setVisible(info.language != 0);
        // Any type other than master gets the slave button.
        QPushButton *shown = info.dev_type == kDevTypeMaster ? ui->pb_MasterDev : ui->pb_SlaveDev;
        QPushButton *hidden = info.dev_type == kDevTypeMaster ? ui->pb_SlaveDev : ui->pb_MasterDev;
        shown->show();
        hidden->hide();
        // The two languages have logo names of different size, and the role button is placed to
        // suit the one shown.
        if (info.language != 0)
            shown->setGeometry(366, 64, 180, 30);
        else
            shown->setGeometry(323, 56, 100, 30);
        ui->lb_DevMcuVer->setText(tr("固件版本：") + printable_device_text(info.mcu_ver));
        {
            // The line under the version is as wide as the version text, around its own centre.
            const int text =
                QFontMetrics(ui->lb_DevMcuVer->font()).horizontalAdvance(ui->lb_DevMcuVer->text());
            // A text 150 wide gives 166, below the minimum, so the line stays 193 wide at x = 298
            // - 96 = 202, the form's own place. A text 240 wide gives 256, starting at 298 - 128 =
            // 170.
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
        // Reset here, or the bar would open at the value the previous run ended with.
        ui->prgBar_Upg->setValue(0);
        ui->lb_Upging_PgValue->setText("0%");
        // A change of role installs the other role's firmware: name that one, not the
        // version offered for the current role.
        ui->lb_Upging_NewMcuVer->setText(tr("升级固件版本为") + flow->installing_mcu_version());
        break;
    case kPageMsSwitch: {
        const bool master = info.dev_type == kDevTypeMaster;
        const bool slave = info.dev_type == kDevTypeSlave;
        // The button for the current role only leads back to the main page, while the other one
        // starts the change. A device of neither role gets both change buttons.
        ui->pb_MS_M->setVisible(master);
        ui->pb_MS_Slave->setVisible(!slave);
        ui->pb_MS_S->setVisible(slave);
        ui->pb_MS_Master->setVisible(!master);
        break;
    }
    case kPageSetCountryCode: {
        // Read each time the page is shown, so changed settings appear the next time the card
        // returns to the question.
        const ConfigChoice choice = ConfigChoice::from_settings();
        ui->lb_SetCountryCode_Detail->setText(configuration_text(choice));
        ui->lb_SetCountryCode_Detail->setStyleSheet(choice.entry_exists ? kNoteStyle : kWarningNoteStyle);
        break;
    }
    case kPageUnknownDevChose:
        // click() stores the picked role before it shows this page, so the question names the
        // button just pressed.
        ui->lb_UnknownDev_Chose->setText(flow->picked_role() == kDevTypeSlave ? tr("将耳机设置为从耳机？")
                                                                              : tr("将耳机设置为主耳机？"));
        break;
    case kPageCommonProgress:
        ui->prgBar_Common->setValue(0);
        ui->lb_PgValue_Common->setText("0%");
        break;
    default:
        break;
    }
    // Last, so the page never appears with the texts of its previous visit. The enum values double
    // as stack indexes: reordering the form's pages means changing CardPages too.
    ui->stackedWidget->setCurrentIndex(n);
}

// The on_..._clicked slots are connected by name in setupUi(). Renaming a button or its slot still
// compiles but leaves the button dead.
void DevCardDialog::on_pb_SetCountryCode_Yes_clicked()
{
    flow->click(CardFlow::kSetCountryCodeYes);
}

void DevCardDialog::on_pb_SetCountryCode_No_clicked()
{
    flow->click(CardFlow::kSetCountryCodeNo);
}

// Arrives before the result page is shown. A success writes a default cause, replacing the text of
// an earlier failure.
void DevCardDialog::slot_test_finished(bool flag)
{
    show_cause(ui->lb_Fail_Cause_Common, flag ? FailureCause() : flow->last_failure());
}

void DevCardDialog::slot_set_common_progressBar_value(int value)
{
    ui->prgBar_Common->setValue(value);
    ui->lb_PgValue_Common->setText(QString::number(value) + "%");
}

// Opens the role page only for a device whose ms_func is 1; the flow decides that.
void DevCardDialog::on_pb_MasterDev_clicked()
{
    flow->click(CardFlow::kMasterDev);
}

void DevCardDialog::on_pb_SlaveDev_clicked()
{
    flow->click(CardFlow::kSlaveDev);
}

void DevCardDialog::on_pb_MS_M_clicked()
{
    flow->click(CardFlow::kMsM);
}

void DevCardDialog::on_pb_MS_S_clicked()
{
    flow->click(CardFlow::kMsS);
}

// Starts the change of role at once, with no further question.
void DevCardDialog::on_pb_MS_Master_clicked()
{
    flow->click(CardFlow::kMsMaster);
}

void DevCardDialog::on_pb_MS_Slave_clicked()
{
    flow->click(CardFlow::kMsSlave);
}

void DevCardDialog::slot_set_upgrade_progressBar_value(int value)
{
    ui->prgBar_Upg->setValue(value);
    ui->lb_Upging_PgValue->setText(QString::number(value) + "%");
}

// The flow waits kUpgradeFailPauseMs before it shows the failure page, so the cause is written
// well before it can be seen. After a success the old text stays, as that page is not shown.
void DevCardDialog::slot_upg_finished(bool flag)
{
    if (!flag)
        show_cause(ui->lb_Upg_Fail_Cause, flow->last_failure());
}

// Repeats what failed: a change of role is tried again as that change, not as an upgrade of the
// current role.
void DevCardDialog::on_pb_Upg_Yes_2_clicked()
{
    flow->click(CardFlow::kUpgYes2);
}

void DevCardDialog::on_pb_Upg_No_2_clicked()
{
    flow->click(CardFlow::kUpgNo2);
}

// Only notes the role and asks for confirmation; the upgrade starts with the yes button on the
// next page.
void DevCardDialog::on_pb_UnknownDev_M_clicked()
{
    flow->click(CardFlow::kUnknownDevM);
}

void DevCardDialog::on_pb_UnknownDev_S_clicked()
{
    flow->click(CardFlow::kUnknownDevS);
}

void DevCardDialog::on_pb_UnknownDev_Chose_Yes_clicked()
{
    flow->click(CardFlow::kUnknownDevChoseYes);
}

// Back to the choice of role; nothing has been sent to the device yet.
void DevCardDialog::on_pb_UnknownDev_Chose_No_clicked()
{
    flow->click(CardFlow::kUnknownDevChoseNo);
}

void DevCardDialog::on_pb_Upg_Yes_clicked()
{
    flow->click(CardFlow::kUpgYes);
}

void DevCardDialog::on_pb_Upg_No_clicked()
{
    flow->click(CardFlow::kUpgNo);
}

void DevCardDialog::on_pb_Minimize_clicked()
{
    showMinimized();
}

// This close() does not count as spontaneous, so closeEvent() would let it through on any page.
// Hiding the button on the locking pages is what holds it back.
void DevCardDialog::on_pb_Close_clicked()
{
    close();
}

// Goes ahead even during an upgrade; the flow's destructor then stops the workers and records the
// operation as stopped.
void DevCardDialog::slot_close()
{
    close();
}

// The Escape key ends up here. The page has to be checked at this point, because closeEvent()
// holds back only closes that come from the window system.
void DevCardDialog::reject()
{
    // QDialog's own reject would hide and delete the card without its close handling.
    if (!page_locks_close(flow->page()))
        close();
}

void DevCardDialog::closeEvent(QCloseEvent *event)
{
    // The window system's close (its button, Alt+F4) obeys the same rule as the card's own
    // buttons; the program's shutdown (slot_close) always goes ahead.
    if (event->spontaneous() && page_locks_close(flow->page())) {
        // An ignored close event keeps the window open, and no finished signal is sent.
        event->ignore();
        return;
    }
    // Sent from inside the dialog's own event handler, so a directly connected slot should use
    // deleteLater() instead of deleting the pointer on the spot.
    emit signal_Dialog_finished(this);
    event->accept();
}

void DevCardDialog::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    dragging = true;
    // The distance from the window's corner to the pointer, kept for the whole drag. Pressed at
    // (500, 300) with the window at (400, 250) it is (100, 50); a pointer at (520, 310) then puts
    // the window at (420, 260).
    drag_offset = event->globalPos() - pos();
}

void DevCardDialog::mouseMoveEvent(QMouseEvent *event)
{
    if (dragging)
        move(event->globalPos() - drag_offset);
}

// The release of any button ends the drag, not just the left one.
void DevCardDialog::mouseReleaseEvent(QMouseEvent *)
{
    dragging = false;
}
