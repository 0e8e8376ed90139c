#include "settingsfiledialog.h"

#include "filecodebase64.h"
#include "settingmanage.h"
#include "ui_settingsfiledialog.h"

#include <QDir>
#include <QFileInfo>

namespace
{
// Text up to the first zero byte, as the file and the editor may hold one.
QByteArray up_to_zero(const QByteArray &bytes)
{
    const int zero = bytes.indexOf('\0');
    return zero < 0 ? bytes : bytes.left(zero);
}
} // namespace

const char SettingsFileDialog::kTemplate[] =
    "; Settings of the T3947 headset tool.\n"
    "; A line beginning with \";\" is a comment: remove the \";\" in\n"
    "; front of a key to set it. A key left out keeps its default.\n"
    "; Save writes the file (settings/dDM5NDYuaW5p, Base64);\n"
    "; Quit leaves everything as it was.\n"
    "\n"
    "[Config]\n"
    "; Language of the windows, read at the tool's start:\n"
    "; 0 Chinese, 1 English. Default 0.\n"
    ";Language=1\n"
    "; Logo: 0 ZUNO, 1 BrinMar. Default 0.\n"
    ";Logo=0\n"
    "; Role page: 1 lets a click on a card's device picture open the\n"
    "; master/slave page (a role change: an upgrade with the other\n"
    "; role's firmware); 0 keeps it off. Default 0.\n"
    ";MS_Func=1\n"
    "; Upgrade folder below internal_upg/ that holds the package\n"
    "; (T3946_upg.ini, MASTER_HEADSET/, SLAVE_HEADSET/): a plain\n"
    "; folder name, no \"/\", \"\\\", \".\" or \"..\". Default empty:\n"
    "; internal_upg/ itself.\n"
    ";UpgPath=pkg\n"
    "; Country code entry: the name of an entry under [CountryCode];\n"
    "; configuring a headset writes its code. Default empty; empty or\n"
    "; a name without an entry writes the code 0x00.\n"
    ";CountryCodeChose=EU\n"
    "; Radio defaults flag, sent with the country code (decimal, low\n"
    "; 8 bits): 1 makes the radio module restore its non-volatile\n"
    "; defaults, 0 keeps them. Default 0.\n"
    ";ZEKNvsDefaultFlag=0\n"
    "\n"
    "[CountryCode]\n"
    "; Country code entries, name=code: the code in hexadecimal\n"
    "; (low 8 bits). Default: none.\n"
    ";EU=3C\n"
    ";US=1A\n"
    "\n"
    "[Version]\n"
    "; Text at the bottom of a card's main page (the tool's version\n"
    "; as operators see it). Default empty.\n"
    ";V=Bench tool 1.0\n";

SettingsFileDialog::SettingsFileDialog(QWidget *parent)
    : QDialog(parent), ui(new Ui::SettingsFileDialog), tmp_path_(SettingManage::tmp_file_path()),
      stored_path_(SettingManage::stored_file_path()), file_(tmp_path_)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    // The store writes its temporary file back and removes it: from here on the editor owns it.
    SettingManage::destroy_instance();
    stored_readable_ = SettingManage::stored_file_readable();
    const QFileInfo stored(stored_path_);
    const bool no_settings = !stored.exists() || stored.size() == 0;
    FileCodeBase64::decode_file(stored_path_, tmp_path_);
    if (file_.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file_.readAll();
        file_.close();
        ui->txed_File->setPlainText(QString::fromUtf8(up_to_zero(bytes)));
    }
    // The template stays in the editor: without a save nothing is written, as before.
    if (no_settings && ui->txed_File->toPlainText().isEmpty())
        ui->txed_File->setPlainText(QString::fromUtf8(kTemplate));
}

SettingsFileDialog::~SettingsFileDialog()
{
    delete ui;
}

void SettingsFileDialog::on_pb_SaveFile_clicked()
{
    // A fresh working folder has no settings folder yet; without it the text would be lost.
    QDir().mkpath(QFileInfo(tmp_path_).path());
    saved_ = true;
    if (file_.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        file_.write(up_to_zero(ui->txed_File->toPlainText().toUtf8()));
        file_.close();
    }
    close();
}

void SettingsFileDialog::on_pb_Cancle_clicked()
{
    close();
}

void SettingsFileDialog::reject()
{
    close();
}

void SettingsFileDialog::closeEvent(QCloseEvent *event)
{
    if (saved_ || stored_readable_)
        FileCodeBase64::encode_file(tmp_path_, stored_path_);
    // A store created again while the editor was open owns the temporary file now.
    if (!SettingManage::is_file_valid())
        QFile::remove(tmp_path_);
    event->accept();
}
