/*
 * Drives option handling from one table: an entry ties an option's name to the form of its value,
 * a handler that stores the value, its error texts and codes, and its help lines. Handlers receive
 * an OptionValue that is already decoded and write into ProgramOptions, ProcessSwitches or both,
 * and they keep no state of their own. Options are applied in the order they are read, so a later
 * one replaces what an earlier one stored, except where a handler merges bits or appends patch
 * code. A handler that returns false refuses its value. OptionTable hands the finished table out
 * read-only.
 */
#include "option_table.h"

namespace
{

// Maps the whole number typed after /F= to a frequency constant. The fraction is dropped in the
// option, so 20 stands for 20.736 MHz and 10 for 10.368 MHz.
bool StoreFrequency(const OptionValue &v, ProgramOptions &o, ProcessSwitches &)
{
    switch (v.first) {
    case 12:
        o.TargetFreq = FREQ_12MHZ;
        break;
    case 20:
        o.TargetFreq = FREQ_20_736MHZ;
        break;
    case 24:
        o.TargetFreq = FREQ_24MHZ;
        break;
    case 26:
        o.TargetFreq = FREQ_26MHZ;
        break;
    // 10 has no case of its own and lands here together with any number not listed above, so this
    // handler accepts every value and returns true.
    default:
        o.TargetFreq = FREQ_10_368MHZ;
        break;
    }
    return true;
}

// Splits the single /US number into two independent settings, the erase method and whether the
// info blocks are left alone. Returns false for a number that is not in the list, with both
// settings unchanged.
bool StoreUpdateMethod(const OptionValue &v, ProgramOptions &o, ProcessSwitches &)
{
    struct UsChoice {
        uint32_t value, method, keepInfo;
    };
    // Values 1 and 3 share one erase method, as do 4 and 5; the higher of each pair also keeps the
    // info blocks. There is no row for 2, so /US=2 is refused.
    static const UsChoice kChoices[] = {
        {0, CHIP_ERASE_METHOD, 0},  {1, SECTOR_ERASE_METHOD, 0}, {3, SECTOR_ERASE_METHOD, 1},
        {4, PATCH_ERASE_METHOD, 0}, {5, PATCH_ERASE_METHOD, 1},  {6, SKIP_ERASE_METHOD, 0},
    };
    // For 5 the scan stops at the fifth row and stores PATCH_ERASE_METHOD with keepInfo 1. A new
    // method needs a row here and a help line in the /US entry.
    for (const UsChoice &c : kChoices) {
        if (c.value == v.first) {
            o.OnlyProgramInUseRegions = c.method;
            o.DontChangeInfoBlocks = c.keepInfo;
            return true;
        }
    }
    return false;
}

// Treats the value as a bit set rather than a list of choices, so the numbers in the help text can
// be added together. The option is read as hex: /DEBUG=A is 10, that is bits 2 and 8, which gives
// a log with auto naming and without large data.
bool StoreDebug(const OptionValue &v, ProgramOptions &o, ProcessSwitches &sw)
{
    const uint32_t n = v.first;
    // Either of the two low bits switches the log on, so 2 alone is enough for an auto-named log.
    // The whole field is assigned, so a second /DEBUG= replaces the first instead of adding to it.
    o.MailLogSetup = ((n & 0x3) ? kLogOn : 0) | ((n & 0x8) ? kDontLogLargeData : 0);
    sw.LogAutoNaming = (n & 0x2) != 0;
    // Bit 4 sets just the raw data flag; /DEBUG=4 leaves kLogOn clear, while /DEBUG=5 sets both.
    o.DebugRawDataLogOn = (n & 0x4) ? 1 : 0;
    return true;
}

bool StoreRtsBootCtrl(const OptionValue &v, ProgramOptions &, ProcessSwitches &sw)
{
    // With a level, both numbers are stored exactly as given, so "5,0" stores 5 and level 0.
    if (v.hasSecond) {
        sw.RtsBootCtrl = v.first;
        sw.RtsLevel = v.second;
    } else {
        // Without a level, RtsLevel keeps the value it had before, and a 0 is stored as 1.
        sw.RtsBootCtrl = v.first == 0 ? 1 : v.first;
    }
    return true;
}

bool StoreResetMode(const OptionValue &v, ProgramOptions &o, ProcessSwitches &)
{
    // The check comes before the store, so a refused number leaves the earlier mode in place. The
    // value is unsigned in the texts and has no lower bound to test.
    if (v.first > DO_NOT_RESET_MODE)
        return false;
    // ResetMode also carries flags such as the one /VERIFY sets, so just the bits under the mask
    // are replaced. Clearing them first matters when the option is repeated: mode 1 followed by
    // mode 2 would otherwise combine to 3.
    o.OptionalConfig.ResetMode = (o.OptionalConfig.ResetMode & ~kResetModeMask) | v.first;
    return true;
}

// Help lines start with their line feed instead of ending with it, so the rulers do the same and
// the pieces can be printed one after another.
const char kLongDashes[] = "\n# ----------------------------------------------------------------------------";
const char kShortDashes[] = "\n# -----------";

// Entries are initialized by position, so their order must match the fields of OptionDescriptor.
// The two entries with a "%u" text, /US and /RESETMODE, are also the two whose handlers can return
// false.
const std::vector<OptionDescriptor> kOptionTable = {
    {"/I",
     ValueForm::ExistingFile,
     [](const OptionValue &v, ProgramOptions &o, ProcessSwitches &) {
         // Shares its field with /VERIFY, so the last file named by either option is the one used.
         o.IntelHexFileName = v.file;
         return true;
     },
     "\n### Error in paramter /I= ###",
     nullptr,
     OPT_ERR_I,
     OPT_ERR_I_OPEN,
     nullptr,
     {"\n# /I=<Hex file>", kLongDashes, "\n# <Hex file> = Input Intel hex file "}},
    {"/VERIFY",
     ValueForm::ExistingFile,
     [](const OptionValue &v, ProgramOptions &o, ProcessSwitches &) {
         o.IntelHexFileName = v.file;
         // The bit is ORed in so that a reset mode chosen earlier survives. A later /I= changes
         // the file but does not clear this bit.
         o.OptionalConfig.ResetMode |= kVerifyOnlyBit;
         return true;
     },
     "\n### Error in paramter /I= ###",
     nullptr,
     OPT_ERR_VERIFY,
     OPT_ERR_VERIFY_OPEN,
     nullptr,
     {"\n# /VERIFY=<Hex file>", kLongDashes, "\n# Verify Intel-hex file and Flash ",
      "\n# <Hex file> = Input Intel hex file "}},
    {"/C",
     ValueForm::PortList,
     [](const OptionValue &v, ProgramOptions &o, ProcessSwitches &sw) {
         // A device path stands for the port; the number is kept apart from "not given".
         o.Comport = v.file.empty() ? static_cast<int32_t>(v.first) : 0;
         // Assigned even when empty, so a later /C=5 removes the device path left by an earlier
         // /C=/dev/ttyUSB0.
         o.ComportPath = v.file;
         // The lists are replaced, not extended: /C=3 followed by /C=4 does not add up to two
         // ports.
         sw.Comports = v.list;
         sw.ComportPaths = v.paths;
         return true;
     },
     "\n### Error in paramter /C=?? ###",
     nullptr,
     OPT_ERR_C,
     0,
     nullptr,
     {"\n# /C=<Comport>", kLongDashes, "\n# <Comport> = (1,2, .... ) serial com port ",
      "\n# Several ports program several targets at once, one session each:",
      "\n#   /C=3,4,7,8  or  /C=3-10  (each with its own log: Zp4_COM3.log, ...)",
      "\n# Exit code: 0 when every port succeeded, else the error code of the first",
      "\n# failing port in the order of the list; the summary lists every port.",
      "\n# The ports share one boot lock (the default): their target code downloads run",
      "\n# one at a time, about 2.3 s each, while the other ports wait; 16 ports took 7.5",
      "\n# times as long as one (type 12, 256 KiB, 921600 baud). /PARALLELBOOT=1 runs the",
      "\n# downloads side by side: 16 ports took 1.0 times as long as one.",
      "\n#   Linux: COM n is /dev/ttyS<n-1>, or $ZP4_COM_DIR/COM<n> when ZP4_COM_DIR is set;",
      "\n#   /C=<device> names a device instead: /C=/dev/ttyUSB0, /C=/dev/serial/by-id/...",
      "\n#   and several: /C=/dev/ttyUSB0,/dev/ttyUSB1"}},
    {"/B",
     ValueForm::Decimal,
     [](const OptionValue &v, ProgramOptions &o, ProcessSwitches &) {
         // Stored without a range check, because the rates allowed depend on the target type and
         // /T may come later; CheckOptionsTogether compares the two once all options are read.
         o.Baudrate = v.first;
         return true;
     },
     "\n### Error in paramter /B=?? ###",
     nullptr,
     OPT_ERR_B,
     0,
     nullptr,
     {"\n# /B=<Baudrate>", kLongDashes,
      "\n# <Baudrate> = (1843200,921600,460800,230400,115200,57600,19200,9600)          ", "\n#"}},
    {"/F",
     ValueForm::Decimal,
     StoreFrequency,
     "\n### Error in paramter /F=?? ###",
     nullptr,
     OPT_ERR_F,
     0,
     nullptr,
     {"\n# /F=<BMC frequency>", kLongDashes, "\n# <BMC frequency> = (10, 12, 20, or 24)",
      "\n#  10: BMC Frequency 10.368MHz (default)", "\n#  20: BMC Frequency 20.736MHz",
      "\n#  12: BMC Frequency 12 MHz", "\n#  24: BMC Frequency 24 MHz", "\n#  26: BMC Frequency 26 MHz",
      "\n#  OBS:When using freq 12,24,or 26, it requires that the PC COM port can handle",
      "\n#      non standard baud rates                                                "}},
    {"/US",
     ValueForm::Decimal,
     StoreUpdateMethod,
     "\n### Error in paramter /US=?? ###",
     nullptr,
     OPT_ERR_US,
     0,
     "\n### Unsupported value /US=%u ###",
     {"\n# /US=<x>", kLongDashes, "\n# Update Sector method",
      "\n#   x=0 Chip erase (delete all setors) before programming.",
      "\n#   x=1 Update only sectors containing data.",
      "\n#   x=3 Same as x=1 but DON'T update Info Block (ONLY:Internal BCM Flash mode)",
      "\n#   x=4 Patch program code. Update only changed sectors (compare before erase!)",
      "\n#   x=5 Same as x=4 but DON'T update Info Block (ONLY:Internal BCM Flash mode)",
      "\n#   x=6 Prerequisite flash already erased:                                    ",
      "\n#       Don't erase flash. We expects that the flash already is erased, so we ",
      "\n#       don't have to spend time on erase. This can be used in production where ",
      "\n#       brand new flashs are supposed to be empty."}},
    {"/RAM",
     ValueForm::Decimal,
     [](const OptionValue &v, ProgramOptions &o, ProcessSwitches &) {
         // 1 selects flash, anything else RAM (the help text reads the other way round).
         o.FlashMemoryIsRAM = v.first == 1 ? 0 : 1;
         return true;
     },
     "\n### Error in paramter /RAM=?? ###",
     nullptr,
     OPT_ERR_RAM,
     0,
     nullptr,
     {"\n# /RAM=<x>", kLongDashes, "\n# Write data to RAM sector",
      "\n# <x> = (0,1) 0: program memory is RAM, 1: flash (default: flash) "}},
    {"/DUMP",
     ValueForm::Decimal,
     [](const OptionValue &v, ProgramOptions &o, ProcessSwitches &) {
         // The file name and the dump flag are shared with /READ, and the later option wins.
         // /DUMP=0 therefore also empties a name set by an earlier /READ.
         o.ReadBackBinFileName = v.first != 0 ? kDumpFileName : "";
         o.ReadBackIsDump = v.first != 0 ? 1 : 0;
         return true;
     },
     "\n### Error in paramter /DUMP=?? ###",
     nullptr,
     OPT_ERR_DUMP,
     0,
     nullptr,
     {"\n# /DUMP=<x>", kLongDashes, "\n# Dump data to Dump.bin, after programming",
      "\n#  <x> = (0,1) 1: dump data (default 0: no dump)"}},
    {"/DEBUG",
     ValueForm::Hex,
     StoreDebug,
     "\n### Error in paramter /DEBUG=?? ###",
     nullptr,
     OPT_ERR_DEBUG,
     0,
     nullptr,
     {"\n# /DEBUG=<x>", kLongDashes, "\n# Debug log generation", "\n#  <x>  ",
      "\n#   0: No log file (default)", "\n#   1: Generate log file (ZP4.log) ",
      "\n#   2: Generate log file with auto naming (ZP4<time stamp>.log)", "\n#   4: Raw data log "}},
    {"/LOG",
     ValueForm::OutputFile,
     [](const OptionValue &v, ProgramOptions &o, ProcessSwitches &sw) {
         o.LogFileName = v.file;
         // Records that the name was given explicitly, which lets auto naming be held back
         // whichever order /LOG and /DEBUG come in. Naming a file does not switch the log on.
         sw.LogFileNamed = true;
         return true;
     },
     "\n### Error in paramter /LOG= ###",
     nullptr,
     OPT_ERR_LOG,
     0,
     nullptr,
     {"\n# /LOG=<Log file>", kLongDashes, "\n# <Log file> = name of the log file (default ZP4.log); /DEBUG=",
      "\n#   switches the log on, its auto naming does not replace a name given here"}},
    {"/BUSMON",
     ValueForm::Decimal,
     [](const OptionValue &v, ProgramOptions &, ProcessSwitches &sw) {
         // Any nonzero number is reduced to 1, so the switch holds just 0 or 1.
         sw.BusMon = v.first != 0 ? 1 : 0;
         return true;
     },
     "\n### Error in paramter /BUSMON=?? ###",
     nullptr,
     OPT_ERR_BUSMON,
     0,
     nullptr,
     {"\n# /BusMon=<x>", kLongDashes, "\n# Uart monitor during power on - detect boot mode",
      "\n# <x> = (0,1) 1: Monitor mode on  (default 0: no monitor)"}},
    {"/T",
     ValueForm::Decimal,
     [](const OptionValue &v, ProgramOptions &o, ProcessSwitches &) {
         // Kept as typed, with no check against the types listed in the help.
         o.Target = v.first;
         return true;
     },
     "\n### Error in paramter /T=?? ###",
     nullptr,
     OPT_ERR_T,
     0,
     nullptr,
     {"\n# /T=<Target Type>", kLongDashes, "\n# <Target type> =  : ", "\n#  4: SC14480            ",
      "\n#  5: SC14450  EXT  FLASH", "\n#  6: SC14x41  QSPI FLASH", "\n#  9: SC14452  EXT  FLASH",
      "\n# 11: SC14MIPS QSPI FLASH", "\n# 12: DA14195  QSPI FLASH", "\n# 13: DA14495  QSPI FLASH"}},
    {"/READ",
     ValueForm::ReadRange,
     [](const OptionValue &v, ProgramOptions &o, ProcessSwitches &) {
         o.ReadBackBinFileName = v.file;
         o.ReadBackStartAddress = v.first;
         o.ReadBackSize = v.second;
         // Turns an earlier /DUMP=1 into a plain read; otherwise the flag would still mark this
         // range and file as a dump.
         o.ReadBackIsDump = 0;
         return true;
     },
     "\n### Error in paramter /READ() ###",
     "\n/READ=(FileName,StartAddress,Size)",
     OPT_ERR_READ,
     0,
     nullptr,
     {"\n# /READ=(<filename>,<start address>,<size>)", kLongDashes, "\n# Read flash ",
      "\n#  <filename>      = File name (binay file)", "\n#  <start address> = memory start address ",
      "\n#  <size>          = memory size    (if size=0 => auto detect total size)"}},
    {"/RTSBOOTCTRL",
     ValueForm::DecimalPair,
     StoreRtsBootCtrl,
     "\n### Error in paramter /RTSBOOTCTRL=?? ###",
     nullptr,
     OPT_ERR_RTSBOOTCTRL,
     0,
     nullptr,
     {"\n# /RtsBootCtrl=<x>,[<level>]", kShortDashes,
      "\n# This option requires a serialport adaptor with Rts boot ctrl HW",
      "\n#  <x> = 0: RtsBootCtrl Off (default 0)", "\n#        1: RtsBootCtrl On - until user keypress",
      "\n#        2: RtsBootCtrl On - until user keypress or timeout 2sec ",
      "\n#        x: RtsBootCtrl On - until user keypress or timeout xsec ", "\n#",
      "\n#  [<level>]   possible but not compulsory option",
      "\n#   <level>    not defined (default) => level=1)", "\n#   <level>=1  Set Rts High",
      "\n#   <level>=0  Set Rts Low", "\n#"}},
    {"/RESETMODE",
     ValueForm::Decimal,
     StoreResetMode,
     "\n### Error in paramter /ResetMode=?? ###",
     nullptr,
     OPT_ERR_RESETMODE,
     0,
     "\n### /ResetMode=%u   (%u) out of range ###",
     {"\n# /ResetMode=<x>", kShortDashes, "\n#  Reset mode : How to reset target after programming.",
      "\n#  <x> = 0: Sw reset  (default 0: Sw Reset)", "\n#        1: Power off",
      "\n#        2: Jump to start address",
      "\n#        3: Don't reset - stay in flashloader mode (only for debug)"}},
    {"/P",
     ValueForm::PatchList,
     [](const OptionValue &v, ProgramOptions &o, ProcessSwitches &) {
         // Appends, so several /P options build one list in the order read: two writes followed by
         // one give three. ParseArguments empties the list at its start, which keeps entries of a
         // former parse out.
         o.PatchCode.insert(o.PatchCode.end(), v.patchCode.begin(), v.patchCode.end());
         return true;
     },
     "\n### Error in paramter /P= ###",
     nullptr,
     OPT_ERR_P,
     OPT_ERR_P_NO_ENTRY,
     nullptr,
     {"\n# /P=<Register PatchCode> ", kLongDashes,
      "\n# Patch code to write internal BMC registers before programming",
      "\n# F.ex: Can be used to configurate Address bus, and chip select in SC14450",
      "\n#  <Register PatchCode> = ", "\n#     wr32(<address>,<data>)", "\n#     wr16(<address>,<data>)"}},
    {"/STARTADDRESS",
     ValueForm::Hex,
     [](const OptionValue &v, ProgramOptions &o, ProcessSwitches &) {
         o.HardCodedStartAddress = v.first;
         // The separate flag lets address 0 be a real choice, distinct from the option not being
         // given.
         o.StartAddressIsHardCoded = 1;
         return true;
     },
     "\n### Error in paramter /STARTADRRESS ###",
     "\n//StartAddress=<ADDRESS>",
     OPT_ERR_STARTADDRESS,
     0,
     nullptr,
     {"\n# /StartAddress=<x>", kLongDashes,
      "\n# If flash start address is different from start address found in hex file. ",
      "\n# (No data located at flash start address!)",
      "\n# Then start address have to be set here! /StartAddress=<x>",
      "\n# If StartAddress not set, then ZP4 will use lowest address found in",
      "\n# hex file as StartAdress (as default)"}},
    {"/JSON",
     ValueForm::OutputFile,
     [](const OptionValue &v, ProgramOptions &, ProcessSwitches &sw) {
         // "-" is stored like any other name; this handler does not open or test the file.
         sw.JsonFile = v.file;
         return true;
     },
     "\n### Error in paramter /JSON= ###",
     nullptr,
     OPT_ERR_JSON,
     0,
     nullptr,
     {"\n# /JSON=<file>", kLongDashes,
      "\n# Every event of every port as one JSON object a line, for factory systems",
      "\n#  <file> = file to write, or - for standard output (the console then goes to",
      "\n#           standard error)"}},
    {"/PARALLELBOOT",
     ValueForm::Decimal,
     [](const OptionValue &v, ProgramOptions &o, ProcessSwitches &) {
         o.ParallelBoot = v.first != 0 ? 1 : 0;
         return true;
     },
     "\n### Error in paramter /PARALLELBOOT=?? ###",
     nullptr,
     OPT_ERR_PARALLELBOOT,
     0,
     nullptr,
     {"\n# /ParallelBoot=<x>", kLongDashes,
      "\n#  <x> = 0: one target code download at a time; while one runs, the other",
      "\n#           ports wait (default)", "\n#        1: the downloads of several ports run side by side"}},
    {"/KEYSTOP",
     ValueForm::Decimal,
     [](const OptionValue &v, ProgramOptions &, ProcessSwitches &sw) {
         // Just 0 turns the key stop off; any other number turns it on.
         sw.KeyStop = v.first != 0;
         return true;
     },
     "\n### Error in paramter /KEYSTOP=?? ###",
     nullptr,
     OPT_ERR_KEYSTOP,
     0,
     nullptr,
     {"\n# /KeyStop=<x>", kLongDashes, "\n#  <x> = 1: a key press stops the run (default)",
      "\n#        0: key presses do not stop it (a barcode scanner on the keyboard);",
      "\n#           Ctrl-C and SIGTERM still stop it"}},
};

} // namespace

// Returns a reference, so nothing is copied and callers can't change the entries. The table is
// built during static initialization, so it must not be used from the initializer of a global in
// another source file, which may run earlier.
const std::vector<OptionDescriptor> &OptionTable()
{
    return kOptionTable;
}
