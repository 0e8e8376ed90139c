#pragma once
// Command line and option files of ZP4. Option names and every value except file names are
// case-blind; file names keep the case they were typed in (file systems here are not
// case-blind). Messages go to standard output, as the console shows them.

#include "argument_stage.h"
#include "platform_paths.h"
#include "program_options.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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
