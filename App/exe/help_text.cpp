// The help text of ZP4, line by line (each line starts with its line feed). The blocks of
// the options come from the option table.
#include "option_parser.h"

#include "error_codes.h"
#include "option_table.h"

#include <cstdio>

namespace
{

const char kSeparator[] = "\n# ____________________________________________________________________________";

const char *const kHelpHeader[] = {
    "\n# Syntax: ",  "\n# ", "\n# ZP4.exe <option> ... <option> ", "\n# ", "\n# <Options>",
    "\n# =========", "\n# ",
};

const char *const kHelpBeforeErrorCodes[] = {
    "\n# Option file",
    "\n# ===========",
    "\n# @<Option filename> ",
    "\n#   Put some or all options into a file <Option filename> ",
    "\n# ____________________________________________________________________________",
    "\n# ",
    "\n#   Error code",
    "\n#   ----------",
};

const char *const kHelpBeforeExitCodes[] = {
    "\n# ____________________________________________________________________________",
    "\n# ",
    "\n#   Command-line arguments error code",
    "\n#   ---------------------------------",
};

const char *const kHelpAfterExitCodes[] = {
    "\n# ____________________________________________________________________________",
    "\n# ",
    "\n# Example:",
    "\n# ========",
    "\n#   ZP4.EXE /I=MyProg.hex /C=1 /T=5 /P=wr32(ff0054,47),wr32(ff0014,20000) ",
    "\n#   ZP4.EXE /I=MyProg.hex @MyOptions.cfg ",
    "\n#   ZP4.EXE @MyOptions.cfg ",
    "\n# ____________________________________________________________________________",
    "\n# ",
};

} // namespace

// Every piece brings its own leading line feed, so pieces can be added or moved without running
// together. The output therefore ends in an open "# " line.
void PrintHelp()
{
    for (const char *line : kHelpHeader)
        std::fputs(line, stdout);
    // Options appear in table order, so a new table entry shows its help without a change here.
    for (const OptionDescriptor &d : OptionTable()) {
        for (const char *line : d.help)
            std::fputs(line, stdout);
        std::fputs(kSeparator, stdout);
        std::fputs("\n# ", stdout);
    }
    for (const char *line : kHelpBeforeErrorCodes)
        std::fputs(line, stdout);
    // The upper bound is included: a code added after the last one is listed only once
    // kLastErrorCode is raised.
    for (int code = 0; code <= kLastErrorCode; ++code)
        std::printf("\n#   %s", ErrorCodeText(code).c_str());
    for (const char *line : kHelpBeforeExitCodes)
        std::fputs(line, stdout);
    // The exit codes form a second range and rely on the numeric order of these two constants;
    // both ends are printed.
    for (int code = ZP4_EXIT_NO_ARGUMENTS; code <= ZP4_EXIT_TERMINATED_BY_USER; ++code)
        std::printf("\n#   %s", ErrorCodeText(code).c_str());
    for (const char *line : kHelpAfterExitCodes)
        std::fputs(line, stdout);
    // The last line has no line feed, so a line-buffered terminal could otherwise hold it back.
    std::fflush(stdout);
}
