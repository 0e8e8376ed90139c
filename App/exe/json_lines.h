#pragma once
// The JSON lines of ZP4 for factory systems: one object a line for every event of every
// session, then one SUMMARY object. The schema (version 1) is documented in README.md; a
// later version may add fields but never changes the meaning of one.

#include "session_report.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

constexpr int kJsonSchemaVersion = 1;

// How one port ended, for the summary.
struct PortResult {
    std::string Port;          // "COM3", or the device path
    int Code = 0;              // the session's error code
    uint64_t ElapsedMs = 0;    // THREAD BEGIN to THREAD END
    uint32_t BytesWritten = 0; // programmed bytes (the last PROGRAM progress)
    std::string ReadBackFile;  // the port's read-back or dump file; empty: none
};

// text as a JSON string with its quotes. Valid UTF-8 stays as it is; every other byte, like
// a control character, becomes \u00XX, so the line is always valid JSON.
std::string JsonString(const std::string &text);

// An error code's text without its number: "Success" for "0000  Success".
std::string ErrorText(int code);

// A write that fails stops the stream (the sessions go on): a reader that closed its pipe
// is let go quietly (ReaderGone), any other failure (a full disk) is kept (WriteError), since
// the record a factory system reads is then incomplete.
class JsonLines
{
  public:
    // Writes to stream (which it closes at the end); t_ms counts from startTick.
    JsonLines(std::FILE *stream, uint64_t startTick);
    ~JsonLines();
    JsonLines(const JsonLines &) = delete;
    JsonLines &operator=(const JsonLines &) = delete;

    // One progress record of the session on port (any thread). The error code event also
    // brings the target's identification (DEVICE) first, when the session read it.
    void Event(const std::string &port, const ProgressRecord &record);

    // The last line: every port's result, the totals and the exit code.
    void Summary(const std::vector<PortResult> &ports, int exitCode, uint64_t elapsedMs);

    // A run that ended before any session (argument stage, console steps): its RESULT, with
    // the cause, and a SUMMARY without ports.
    void ArgumentStageResult(int code, const std::string &cause, uint64_t elapsedMs);

    // Flushes and closes the stream; then WriteError tells whether every line made it.
    void Close();
    std::string WriteError() const;
    bool ReaderGone() const;

  private:
    void Line(const std::string &port, const std::string &fields, bool urgent = true);
    void Failed(); // after a failed write or flush, under mutex_

    static constexpr uint64_t kProgressFlushMs = 100;

    mutable std::mutex mutex_;
    std::FILE *stream_;
    bool stopped_ = false;
    bool readerGone_ = false;
    std::string writeError_;
    uint64_t start_;
    uint64_t flushed_ = 0; // tick of the last flush
};
