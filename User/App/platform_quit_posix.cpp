#include "platform_quit.h"

#include <QObject>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

int g_quit_pipe[2] = {-1, -1};

// All a signal handler may do: write a byte to the socket pair.
void on_quit_signal(int)
{
    const char byte = 1;
    (void)!write(g_quit_pipe[1], &byte, 1);
}

} // namespace

void catch_quit_requests()
{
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
        notifier->setEnabled(false);
        on_quit();
    });
}
