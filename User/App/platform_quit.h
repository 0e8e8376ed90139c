#pragma once
// A request from outside to end the tool: SIGINT or SIGTERM on a POSIX system; Ctrl-C,
// Ctrl-Break or closing the console window on Windows. The tool then ends as its close
// button would, so the settings are written back.

#include <QString>

#include <functional>

class QObject;

// Starts catching the requests. One that comes now waits until watch_quit_requests runs.
void catch_quit_requests();

// The first request (also one caught before this call) calls on_quit in the thread of
// `context`, through its event loop; later ones do nothing. Call once, after
// catch_quit_requests.
void watch_quit_requests(QObject *context, std::function<void()> on_quit);

// What the first request was, as the records name it: "a signal (SIGTERM)", "Ctrl-C", ...;
// empty before one came.
QString quit_request_text();
