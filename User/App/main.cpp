// T3947_Headset_Config: start-up, log handler, language, event loop.

#include "cardflow.h"
#include "debuglog.h"
#include "devcarddialog.h"
#include "logline.h"
#include "mainwindow.h"
#include "platform_quit.h"
#include "settingmanage.h"
#include "settingsfiledialog.h"
#include "startup.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QIcon>
#include <QTranslator>

namespace
{

constexpr char kBanner[] = R"(
  _____  _____  ___  _  _  ____
 |_   _||___ / / _ \| || ||__  |
   | |    |_ \| (_) | || |_ / /
   | |   ___) |\__, |__   _/ /
   |_|  |____/   /_/   |_|/_/   Headset Config
)";
constexpr char kBannerClosing[] = "---- start ----";
constexpr char kTranslationEnglish[] = ":/tr/qnote_EN.qm";
constexpr char kTranslationChinese[] = ":/tr/qnote_zh_CN.qm";
constexpr int kLanguageEnglish = 1;
constexpr char kAppIcon[] = ":/pic/app_icon.png";

// Config/Language from the settings store; a missing key or store reads as 0 (Chinese).
int configured_language()
{
    return SettingManage::get_instance()->get_value("Config/Language").toInt();
}

} // namespace

int main(int argc, char *argv[])
{
    if (const int rc = print_info_option(argc, argv); rc >= 0)
        return rc;
    auto *translator = new QTranslator;
    catch_display_failure();
    QApplication app(argc, argv);
    // Only once the display is there: a start that cannot show a window leaves no folder.
    const bool in_working_folder = enter_working_folder();
    Q_INIT_RESOURCE(headset);
    // Every window without an icon of its own (all of them) shows this one in the task bar.
    app.setWindowIcon(QIcon(kAppIcon));
    debuglog_install();
    // A request made during start-up waits until the event loop runs.
    catch_quit_requests();
    qDebug() << "\n" << kBanner << "app build  time is " << __DATE__ << __TIME__ << kBannerClosing << "\n";
    if (!in_working_folder)
        LOG_TRACE() << "per-user working folder not usable, working in" << QDir::currentPath();

    translator->load(configured_language() == kLanguageEnglish ? kTranslationEnglish : kTranslationChinese);
    app.installTranslator(translator);

    auto *window = new MainWindow();
    window->show();

    // A stop request ends the event loop; the window's close handling runs afterwards. It
    // stops the probe, closes the cards and writes the settings back, as a click on the close
    // button would.
    bool stop_requested = false;
    watch_quit_requests(&app, [&app, &stop_requested] {
        stop_requested = true;
        const QString by = quit_request_text();
        LOG_PLAIN("stop requested by %s", qUtf8Printable(by));
        CardFlow::set_stop_cause(QStringLiteral("the program was ended by ") + by);
        app.quit();
    });

    const int rc = app.exec();
    if (stop_requested && !window->is_exiting()) {
        // An open settings editor goes the way of its cancel button, so that the plain ini
        // text it works on does not stay behind.
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *editor = qobject_cast<SettingsFileDialog *>(w); editor && editor->isVisible())
                editor->close();
        }
        window->close();
    }
    delete translator;
    delete window;
    return rc;
}
