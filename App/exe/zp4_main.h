#pragma once
// The frame of ZP4: banner, argument stage, console steps, one session on its own thread,
// the wait for it, and the exit code.

#include "platform_keys.h"
#include "platform_signals.h"
#include "platform_thread.h"
#include "program_options.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

// The program; returns the exit code (a session's error code, or 1000..1006).
int Zp4Main(int argc, const char *const *argv);

// Starts a session on its own thread with a copy of options (taken under the option lock,
// which the session thread releases once it has copied them), then pauses 100 ms unless
// pauseAfterStart is false (several sessions start at once). 0, or 38 / 40.
int StartSession(const ProgramOptions &options, ZpThread &thread, bool pauseAfterStart = true);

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

// Watches the operator while sessions run. From its construction on (before the sessions'
// threads start) SIGINT and SIGTERM ask the sessions to stop instead of killing the program,
// and so does a key press while a result is still missing (unless keyStop is false: keys
// are then read and dropped, so a barcode scanner on the keyboard neither stops the run nor
// leaves its text for the shell); the sessions then end cleanly with 1006.
class OperatorStop
{
  public:
    OperatorStop(ConsoleKeys &keys, bool keyStop);
    // Looks for a signal or a key, waiting at most stepMs. False when the wait must end now:
    // a key once every result is known, a second signal, or sessions that have not ended
    // 10 s after the stop request.
    bool Wait(int stepMs, bool resultKnown);

  private:
    ConsoleKeys &keys_;
    bool keyStop_;
    StopSignals signals_;
    uint64_t stopAt_ = 0; // tick of the stop request; 0: none yet
};

void PrintBanner();

// "ZP4 2.67 (T3947 1.0.0)": the program's version and the version of the package it comes
// with, as --version prints it.
std::string Zp4VersionLine();
