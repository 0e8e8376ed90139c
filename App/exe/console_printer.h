#pragma once
// The console of a ZP4 run: the text each progress event shows, the line discipline of the
// console, and the printer that keeps what the frame waits for (the end, the error code).

#include "program_options.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

struct ProgressRecord;

// What the console shows for a progress event ("\nEND CALC CRC32", "\rPROGRESS : ...");
// empty for the events it does not show.
std::string ConsoleText(const ProgressRecord &record);

// Writes console texts that begin with a line feed (or a carriage return) as whole lines:
// the leading line feed only ends a line still open, and every line ends with its line
// feed, so a reader of a pipe gets each line when it happens and the shell prompt starts on
// a line of its own. A progress record keeps updating its line in place on a terminal and
// takes a line of its own elsewhere. out nullptr: writes nothing.
class ConsoleLines
{
  public:
    ConsoleLines(std::FILE *out, bool terminal);
    void Write(const std::string &text, bool progress);

  private:
    std::mutex mutex_;
    std::FILE *out_;
    bool terminal_;
    bool atLineStart_ = false; // the banner leaves the cursor after a blank
};

// The console printer of ZP4: prints each progress event to out (nullptr: prints nothing)
// and keeps what main waits for. Runs on the session thread; main reads the flags.
// Failures and the lines that explain them also go to standard error.
class ConsolePrinter
{
  public:
    explicit ConsolePrinter(std::FILE *out = stdout); // a terminal when out is one
    ConsolePrinter(std::FILE *out, bool terminal);
    void operator()(const ProgressRecord &record);
    // A line of main's own ("\nTime :3 Sec"), in the same line discipline.
    void Line(const std::string &text);

    bool Ended() const { return ended_.load(); }
    bool HasErrorCode() const { return hasErrorCode_.load(); }
    // The code of the session's ERROR_CODE_PROGRESS_EVENT; 39 when the session never sent one.
    int ErrorCode() const { return errorCode_.load(); }

  private:
    ConsoleLines lines_;
    std::FILE *out_;
    bool echoErrors_; // standard error is another file than out: failures go there too
    std::atomic<bool> running_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> hasErrorCode_{false};
    std::atomic<int> errorCode_{39};
};
