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

SettingsFileDialog::SettingsFileDialog(QWidget *parent)
    : QDialog(parent), ui(new Ui::SettingsFileDialog), tmp_path_(SettingManage::tmp_file_path()),
      stored_path_(SettingManage::stored_file_path()), file_(tmp_path_)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    // The store writes its temporary file back and removes it: from here on the editor owns it.
    SettingManage::destroy_instance();
    stored_readable_ = SettingManage::stored_file_readable();
    FileCodeBase64::decode_file(stored_path_, tmp_path_);
    if (file_.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file_.readAll();
        file_.close();
        ui->txed_File->setPlainText(QString::fromUtf8(up_to_zero(bytes)));
    }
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
