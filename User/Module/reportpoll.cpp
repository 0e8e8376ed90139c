/*
 * Turns waits into loops that keep the calling thread's Qt events moving. One loop reads raw
 * records, parses them and offers each to the caller's callback; the other only lets time pass.
 * Both look at an optional stop flag on every turn.
 */
#include "reportpoll.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <vector>

namespace
{
// Bounds one pass of event processing in a timed wait, so the stop flag is seen in time.
constexpr int kEventSliceMs = 100;
constexpr int kWaitSleepMs = 1;

bool stopped(const std::atomic<bool> *stop)
{
    return stop != nullptr && stop->load();
}
} // namespace

PollEnd poll_session_reports(const ReportPoll &poll,
                             const std::function<bool(const SessionReport &report, const char *record)> &take)
{
    std::vector<char> record(static_cast<size_t>(poll.record_size));
    while (true) {
        // Tested before the bound, so the result is Stopped when both hold.
        if (stopped(poll.stop))
            return PollEnd::Stopped;
        if (poll.expired && poll.expired())
            return PollEnd::Expired;
        const int n = poll.read(record.data(), poll.record_size);
        if (n <= 0) {
            if (poll.idle_sleep_ms > 0)
                QThread::msleep(static_cast<unsigned long>(poll.idle_sleep_ms));
            QCoreApplication::processEvents();
            continue;
        }
        SessionReport report;
        // report.payload points into the buffer that the next read overwrites, so take must copy
        // what it keeps.
        if (parse_session_report(record.data(), n, report) && take(report, record.data()))
            return PollEnd::Taken;
        QCoreApplication::processEvents();
    }
}

bool wait_processing_events(int ms, const std::atomic<bool> *stop)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        if (stopped(stop))
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, kEventSliceMs);
        QThread::msleep(kWaitSleepMs);
    }
    // Asked again because the flag may be set during the last slice.
    return !stopped(stop);
}
