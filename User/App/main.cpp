// T3947_Headset_Config: start-up, log handler, language, event loop.

#include "debuglog.h"
#include "mainwindow.h"
#include "settingmanage.h"

#include <QApplication>
#include <QDebug>
#include <QSocketNotifier>
#include <QTranslator>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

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

int g_quit_pipe[2] = {-1, -1};

void on_quit_signal(int)
{
    const char byte = 1;
    (void)!write(g_quit_pipe[1], &byte, 1);
}

// SIGINT and SIGTERM end the event loop normally: the handler only writes to a socket
// pair, and the loop quits when it sees the byte.
void quit_on_signals(QApplication &app)
{
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, g_quit_pipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_quit_pipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    struct sigaction sa = {};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Config/Language from the settings store; a missing key or store reads as 0 (Chinese).
int configured_language()
{
    return SettingManage::get_instance()->get_value("Config/Language").toInt();
}

} // namespace

int main(int argc, char *argv[])
{
    auto *translator = new QTranslator;
    QApplication app(argc, argv);
    debuglog_install();
    // Early, so that a stop request during start-up still ends the loop normally once it runs.
    quit_on_signals(app);
    qDebug() << "\n" << kBanner << "app build  time is " << __DATE__ << __TIME__ << kBannerClosing << "\n";

    translator->load(configured_language() == kLanguageEnglish ? kTranslationEnglish : kTranslationChinese);
    app.installTranslator(translator);

    auto *window = new MainWindow();
    window->show();

    const int rc = app.exec();
    delete translator;
    delete window;
    return rc;
}
