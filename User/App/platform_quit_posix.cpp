/*
 * Turns SIGINT or SIGTERM into one event-loop callback: the handler writes a byte to a socket pair
 * whose other end a notifier watches, so a signal caught before the notifier exists waits in the
 * socket.
 */
#include "platform_quit.h"

#include <QObject>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

int g_quit_pipe[2] = {-1, -1};
volatile sig_atomic_t g_first_signal = 0;

// All a signal handler may do: note the signal and write a byte to the socket pair.
void on_quit_signal(int sig)
{
    if (g_first_signal == 0)
        g_first_signal = sig;
    const char byte = 1;
    (void)!write(g_quit_pipe[1], &byte, 1);
}

} // namespace

void catch_quit_requests()
{
    // Without the pair no handler is installed, so the signals keep their previous action.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, g_quit_pipe) != 0)
        return;
    struct sigaction sa = {};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void watch_quit_requests(QObject *context, std::function<void()> on_quit)
{
    if (g_quit_pipe[0] < 0)
        return;
    auto *notifier = new QSocketNotifier(g_quit_pipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [notifier, on_quit] {
        // The byte is never read, so the socket stays readable and would fire the notifier
        // repeatedly.
        notifier->setEnabled(false);
        on_quit();
    });
}

QString quit_request_text()
{
    switch (g_first_signal) {
    case SIGTERM:
        return QStringLiteral("a signal (SIGTERM)");
    case SIGINT:
        return QStringLiteral("a signal (SIGINT)");
    default:
        return QString();
    }
}
