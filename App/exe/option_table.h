#pragma once
// The options of ZP4, one descriptor each: how the value is read, where it goes, what a bad
// value prints and returns, and the option's block of the help text. The parser and the
// help text both read this table, so an option cannot be parsed without being listed in the
// help or listed without being parsed.

#include "argument_stage.h"
#include "program_options.h"

#include <cstdint>
#include <string>
#include <vector>

// How an option's value is read (the text is upper-cased; file names come from the typed text).
enum class ValueForm {
    Decimal,      // "%u"
    Hex,          // "%x", optionally with 0x in front
    DecimalPair,  // "%u,%u" or "%u"
    ReadRange,    // "(%[^,],%x,%x)": file name, start address, size
    ExistingFile, // "%s" up to white space or '/': a regular file that must open for reading
    PatchList,    // "%s": at least one WR16(, WR32(, RD16( or RD32( entry
    PortList,     // "%u", or a list of "%u" and "%u-%u" separated by ',', each 1..254; on POSIX
                  // also one device path ("/dev/ttyUSB0")
    OutputFile,   // "%s" up to white space or '/': a file to create, as typed
};

// What the reader found.
struct OptionValue {
    uint32_t first = 0;
    uint32_t second = 0;
    bool hasSecond = false;                // DecimalPair: the ",%u" part was there
    std::string file;                      // ReadRange, ExistingFile, OutputFile, PortList's path: as typed
    std::vector<PatchCodeEntry> patchCode; // PatchList
    std::vector<uint32_t> list;            // PortList, in the order given
    std::vector<std::string> paths;        // PortList's device paths, in the order given
    std::string note;                      // ExistingFile found in another case: a line for the log
};

// Stores a value that was read. False: the value is outside the option's choices; the
// caller reports it with `unsupported` and nothing changes.
using StoreOption = bool (*)(const OptionValue &, ProgramOptions &, ProcessSwitches &);

struct OptionDescriptor {
    const char *name; // as compared: upper-cased, from the '/' to before the '='
    ValueForm form;
    StoreOption store;
    const char *badValue;           // printed when the value does not read
    const char *syntax;             // nullptr, or the syntax line printed with the rest of the text
    int failure;                    // returned when the value does not read
    int refused;                    // returned when it reads but is refused (file does not open, no entry)
    const char *unsupported;        // "%u" twice: a value store does not take; nullptr when it takes all
    std::vector<const char *> help; // option line, dash line and description lines
};

// Every option, in the order of the help text.
const std::vector<OptionDescriptor> &OptionTable();
