#pragma once
// Plain text editor for the decoded settings ini. While it is open the settings store is
// normally gone (the editor destroys it), so the editor alone works on the temporary file;
// closing encodes the temporary file back into the stored file, except on a cancel while the
// stored file is not Base64 (it is kept as the operator left it).

#include <QCloseEvent>
#include <QDialog>
#include <QFile>
#include <QString>

namespace Ui
{
class SettingsFileDialog;
}

class SettingsFileDialog : public QDialog
{
    Q_OBJECT
  public:
    // What the editor shows when the stored file is missing or empty: every key the tool reads,
    // commented out, with its default, its meaning and its values. Only a save writes it.
    static const char kTemplate[];

    explicit SettingsFileDialog(QWidget *parent = nullptr);
    ~SettingsFileDialog() override;

  public slots:
    void closeEvent(QCloseEvent *event) override;
    // Escape closes like the cancel button, so the temporary file is tidied up as well.
    void reject() override;

  private slots:
    void on_pb_SaveFile_clicked();
    void on_pb_Cancle_clicked();

  private:
    Ui::SettingsFileDialog *ui;
    QString tmp_path_;
    QString stored_path_;
    QFile file_;
    bool saved_ = false;
    bool stored_readable_ = true;
};
