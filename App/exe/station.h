#pragma once
// A ZP4 station: one session per port of /C=, all at once in one process, with the same
// options and one HEX image loaded once; and the JSON lines beside the console (/JSON=).

#include "option_parser.h"
#include "platform_keys.h"
#include "program_options.h"

#include <cstdio>
#include <string>

// The log of the session on port label: the name with "_" and the port's tag before its
// extension ("Zp4.log" -> "Zp4_COM3.log", "Zp4_ttyUSB0.log").
std::string PortLogFileName(const std::string &name, const std::string &label);

// How many ports /C= listed (numbers or device paths).
size_t StationPortCount(const ProcessSwitches &switches);

// Runs a session on every port /C= listed and waits for all of them; the console goes to
// console, the JSON lines (if any) to json. With autoLogTime (log auto-naming) each of
// several ports gets its auto-named log. Returns the exit code: 0 when every port succeeded,
// otherwise the error code of the first failing port in the order of the list.
int RunStation(const ProgramOptions &options, const ProcessSwitches &switches, const LogTime *autoLogTime,
               ConsoleKeys &keys, std::FILE *console, std::FILE *json);
