#pragma once
// A ZP4 station: one session per port of /C=, all at once in one process, with the same
// options and one HEX image loaded once; and the JSON lines beside the console (/JSON=). A
// run on one port is a station of one: the same start, wait and collection, with the
// console, log name and exit code ZP4 always had.

#include "json_lines.h"
#include "option_parser.h"
#include "platform_keys.h"
#include "program_options.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// A file of the session on a port (its log, its read-back): the name with "_" and the port's
// tag before its extension ("Zp4.log" -> "Zp4_COM3.log", "back.bin" -> "back_ttyUSB0.bin").
std::string PortFileName(const std::string &name, const std::string &tag);

// The tags of the ports of a station (LogNameTag), in the order of the list; ports whose tags
// would be equal (/C=a/COM5,b/COM5) get their place in the list after it ("COM5_1",
// "COM5_2"), so that no two share a file.
std::vector<std::string> StationFileTags(const std::vector<std::string> &labels);

// Every file the sessions of a run will write, with what it is ("the log", "the read-back
// file"): each port's log and read-back file, named as the station names them.
struct OutputFile {
    std::string Name;
    const char *What;
};
std::vector<OutputFile> SessionOutputFiles(const ProgramOptions &options, const ProcessSwitches &switches,
                                           const LogTime *autoLogTime);

// How many ports /C= listed (numbers or device paths).
size_t StationPortCount(const ProcessSwitches &switches);

// Runs a session on every port /C= listed and waits for all of them. Its state (the ports,
// their threads, the console) lives as long as the Station: a session that has not ended
// after a stop request may still call back, so the Station must outlive it.
class Station
{
  public:
    Station();
    ~Station(); // joins the sessions' threads
    Station(const Station &) = delete;
    Station &operator=(const Station &) = delete;

    // The console goes to console, the JSON lines (if any) to lines, which the run closes. With
    // autoLogTime (log auto-naming) each of several ports gets its auto-named log. Returns the
    // exit code: 0 when every port succeeded, otherwise the error code of the first failing
    // port in the order of the list (one port: its session's code).
    int Run(const ProgramOptions &options, const ProcessSwitches &switches, const LogTime *autoLogTime,
            ConsoleKeys &keys, std::FILE *console, JsonLines *lines);
    // True when Run ended the wait with sessions still running (the operator's stop went
    // unanswered): their threads cannot be joined, the program has to end without them.
    bool SessionsLeftRunning() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};
