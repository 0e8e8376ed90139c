#pragma once
// What the argument stage of ZP4 yields beside the options record: the process-wide switches
// and the failure values of the options. The option table stores into them and the parser
// returns them, so both include this and neither the other.

#include <cstdint>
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
