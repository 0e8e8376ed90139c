#pragma once
// How this platform's command lines carry ZP4's options, and where its program file is.

#include <string>

// On POSIX a path holds '/', so each argument is one option and an option file's option
// starts at a '/' that begins a line or follows white space; a port may be a device path.
// On Windows every '/' starts an option, as ZP4 has always read them.
bool OneOptionPerArgument();

// An input file given in another case than it has on disk (an option file written on
// Windows says /I=FW.HEX for fw.hex): the one name in path's folder that equals its last
// part but for case. Empty when there is none or several, and where names are case-blind
// anyway (Windows).
std::string FindNameInOtherCase(const std::string &path);

// The folder the running program file is in ("." when the system does not tell).
std::string ProgramFolder();

// The separator of folder and name in a path: "/", or "\\" on Windows.
const char *PathSeparator();
