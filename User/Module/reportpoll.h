#pragma once
// The workers' wait for session reports and their timed waits. A worker's thread has no
// event loop of its own: the sessions it opened get their bytes and time-outs only while
// these helpers let Qt process the thread's events.

#include "sessionreport.h"

#include <atomic>
#include <functional>

enum class PollEnd {
    Taken,   // `take` ended the wait
    Expired, // `expired` said so before a read
    Stopped, // the stop flag was set
};

struct ReportPoll {
    // One record into buf (at most size bytes): its length; 0 or less when none was there.
    std::function<int(char *buf, int size)> read;
    int record_size = 0;
    // Slept after an empty read, before the events are processed.
    int idle_sleep_ms = 0;
    // Asked before every read; null: the wait ends only through `take` or the stop flag.
    std::function<bool()> expired;
    const std::atomic<bool> *stop = nullptr;
};

// Reads records until `take` returns true for one. A record that does not parse, or that
// `take` passes over, is followed by one pass of event processing.
PollEnd
poll_session_reports(const ReportPoll &poll,
                     const std::function<bool(const SessionReport &report, const char *record)> &take);

// Waits ms milliseconds processing the thread's events; false when `stop` (may be null) was
// set meanwhile.
bool wait_processing_events(int ms, const std::atomic<bool> *stop);
