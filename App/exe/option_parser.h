#pragma once
// Command line and option files of ZP4. Option names and every value except file names are
// case-blind; file names keep the case they were typed in (file systems here are not
// case-blind). Messages go to standard output, as the console shows them.

#include "platform_paths.h"
#include "program_options.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Process-wide switches of the argument stage (not part of the options record).
struct ProcessSwitches {
    uint32_t RtsBootCtrl = 0; // 0 off, 1 wait for a key, n >= 2 a key or n seconds
    uint32_t RtsLevel = 1;    // RTS level held during the wait
    uint32_t BusMon = 0;      // bus monitor on when not 0
    bool LogAutoNaming = false;
    // Every port /C= lists, in its order (one session each); Comport holds the first.
    std::vector<uint32_t> Comports;
    std::vector<std::string> ComportPaths; // or every device path it lists (POSIX)
    std::string JsonFile;                  // /JSON=: file of the JSON lines, "-" standard output, empty none
    bool LogFileNamed = false;             // /LOG= gave the log's name: auto-naming leaves it
    std::vector<std::string> OptionFiles;  // every option file read, as found on disk
    bool KeyStop = true;                   // /KEYSTOP=0: a key press does not stop the run
};

// Failure values of ParseOptionString.
enum OptionFailure : int {
    OPT_ERR_MISSING_EQUALS = 307,
    OPT_ERR_NAME_TOO_LONG = 318,
    OPT_ERR_B = 336,
    OPT_ERR_C = 355,
    OPT_ERR_F = 392,
    OPT_ERR_READ = 414,
    OPT_ERR_I_OPEN = 434,
    OPT_ERR_I = 441,
    OPT_ERR_T = 457,
    OPT_ERR_US = 503,
    OPT_ERR_DUMP = 527,
    OPT_ERR_RAM = 551,
    OPT_ERR_DEBUG = 591,
    OPT_ERR_P_NO_ENTRY = 621,
    OPT_ERR_P = 627,
    OPT_ERR_BUSMON = 651,
    OPT_ERR_RTSBOOTCTRL = 685,
    OPT_ERR_RESETMODE = 714,
    OPT_ERR_VERIFY_OPEN = 734,
    OPT_ERR_VERIFY = 742,
    OPT_ERR_STARTADDRESS = 762,
    OPT_ERR_UNKNOWN = 772,
    OPT_ERR_OPTION_FILE = 807,
    OPT_ERR_JSON = 861,
    OPT_ERR_PARALLELBOOT = 873,
    OPT_ERR_LOG = 826,
    OPT_ERR_KEYSTOP = 891,
    OPT_ERR_COMMAND_LINE_TOO_LONG = 4096, // the gathered command line exceeds its buffer
};

// Applies every option of one text to the record and switches. 0, or the failure value of
// the first option that failed (options before it stay applied).
int ParseOptionString(const std::string &text, ProgramOptions &options, ProcessSwitches &switches);

// Applies the one option of text, which begins with its '/': the value is the whole rest,
// so it may hold '/' and blanks (a file name keeps them, other values lose their blanks).
// 0, or the option's failure value. How POSIX reads an argument.
int ParseSingleOption(const std::string &text, ProgramOptions &options, ProcessSwitches &switches);

// What the options ask for together, once all are read: a baud rate the target type cannot
// reach fails with OPT_ERR_B and a message naming the rates it can. 0 when they fit.
int CheckOptionsTogether(const ProgramOptions &options);

// Option files (arguments with '@') first, in order, then the command-line options. With
// oneOptionPerArgument (POSIX) an option starts at a '/' that begins an argument (an argument
// that does not begin with '/' continues the one before, as the blanks between them never
// counted), that follows white space in an option file line, or that a known option's name
// and '=' follow; its value may then hold '/' and blanks ("/I=/tmp/my fw.hex"). Otherwise
// (Windows) the arguments are gathered into one text that every '/' splits. Starts a fresh
// patch code list. 0, or a failure value (main ends with 1001).
int ParseArguments(int argc, const char *const *argv, ProgramOptions &options, ProcessSwitches &switches,
                   bool oneOptionPerArgument = OneOptionPerArgument());

// From now on the argument stage's messages also go to stream (nullptr: only to standard
// output), so that an operator finds them on standard error.
void EchoArgumentMessages(std::FILE *stream);

// A message of the argument stage of main's own ("\n### ... ###"): to standard output, the
// echo stream and the messages TakeArgumentMessages returns.
void ArgumentMessage(const std::string &text);

// Every message of the argument stage since the last call, a line each without the "\n"
// in front (the cause a JSON RESULT names); forgets them.
std::string TakeArgumentMessages();

// Ends the argument stage's last message line on standard output with its line feed, when
// a message left it open.
void EndArgumentMessageLine();

// The help text.
void PrintHelp();

// A local time to the millisecond, for the log's auto-name.
struct LogTime {
    int year, month, day, hour, minute, second, millisecond;
};

// The log's auto-name from the local time: "ZP4_%02u%02u%02u_%02u%02u_%02u.log" (year minus
// 2000, month, day, hour, minute, second) as documented when tag is empty; otherwise
// "ZP4_%02u%02u%02u_%02u%02u_%02u_%03u_<tag>.log" with the millisecond and the port's tag
// (LogNameTag), for several ports or when the documented name is taken.
std::string AutoLogFileName(const LogTime &t, const std::string &tag = std::string());

// A port as a file name part: "COM5", or a device path's last part with anything but
// letters and digits as '_' ("/dev/ttyUSB0" -> "ttyUSB0").
std::string LogNameTag(const std::string &port);
