#include "platform_quit.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <mutex>
#include <windows.h>

namespace
{

// Windows ends the process once the handler of a console close, log-off or shut-down
// returns; the handler waits this long so that the close handling can run meanwhile.
constexpr DWORD kCloseGraceMs = 4000;

std::mutex g_mutex; // guards the watcher
QPointer<QObject> g_context;
std::function<void()> g_on_quit;
bool g_requested = false;
std::atomic<bool> g_delivered{false};
std::atomic<DWORD> g_first_event{0};
std::atomic<bool> g_event_seen{false};

// Hands the request to the event loop once; the caller holds g_mutex.
void deliver_locked()
{
    if (!g_requested || !g_context || g_delivered.exchange(true))
        return;
    QMetaObject::invokeMethod(g_context.data(), g_on_quit, Qt::QueuedConnection);
}

BOOL WINAPI on_console_event(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
        if (!g_event_seen.exchange(true))
            g_first_event = event;
        std::lock_guard<std::mutex> lock(g_mutex);
        g_requested = true;
        deliver_locked();
    }
        if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
            Sleep(kCloseGraceMs);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void catch_quit_requests()
{
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void watch_quit_requests(QObject *context, std::function<void()> on_quit)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_context = context;
    g_on_quit = std::move(on_quit);
    deliver_locked();
}

QString quit_request_text()
{
    if (!g_event_seen.load())
        return QString();
    switch (g_first_event.load()) {
    case CTRL_C_EVENT:
        return QStringLiteral("Ctrl-C");
    case CTRL_BREAK_EVENT:
        return QStringLiteral("Ctrl-Break");
    case CTRL_CLOSE_EVENT:
        return QStringLiteral("closing its console window");
    case CTRL_LOGOFF_EVENT:
        return QStringLiteral("the user logging off");
    default:
        return QStringLiteral("the system shutting down");
    }
}
