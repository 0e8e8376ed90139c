// Any text as ZP4's options: as one command-line text (ParseOptionString), as an option
// file together with its lines as further arguments (ParseArguments, read by every '/' as on
// Windows), and as those arguments read by the POSIX rule. A parse ends in 0 or
// one of the named failure values and the record never holds a value outside its choices;
// the argument stage applies the option file's lines first, wherever "@file" stands, then
// the other arguments joined into one text, and stops at the first failure.

#include "fuzz_support.h"
#include "option_parser.h"
#include "option_table.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr const char *kOptionFile = "opts.cfg";
constexpr size_t kMaxArguments = 64;

const int kNamedFailures[] = {
    OPT_ERR_MISSING_EQUALS,
    OPT_ERR_NAME_TOO_LONG,
    OPT_ERR_B,
    OPT_ERR_C,
    OPT_ERR_F,
    OPT_ERR_READ,
    OPT_ERR_I_OPEN,
    OPT_ERR_I,
    OPT_ERR_T,
    OPT_ERR_US,
    OPT_ERR_DUMP,
    OPT_ERR_RAM,
    OPT_ERR_DEBUG,
    OPT_ERR_P_NO_ENTRY,
    OPT_ERR_P,
    OPT_ERR_BUSMON,
    OPT_ERR_RTSBOOTCTRL,
    OPT_ERR_RESETMODE,
    OPT_ERR_VERIFY_OPEN,
    OPT_ERR_VERIFY,
    OPT_ERR_STARTADDRESS,
    OPT_ERR_UNKNOWN,
    OPT_ERR_LOG,
    OPT_ERR_JSON,
    OPT_ERR_PARALLELBOOT,
    OPT_ERR_KEYSTOP,
};

bool IsNamedFailure(int rc)
{
    for (int v : kNamedFailures)
        if (rc == v)
            return true;
    return false;
}

bool FileOpens(const std::string &name)
{
    FILE *f = std::fopen(name.c_str(), "r");
    if (f == nullptr)
        return false;
    std::fclose(f);
    return true;
}

// What holds after any parse, failed or not: options applied before a failure stay, so the
// record must be sound at every stop.
void CheckRecord(const ProgramOptions &o, const ProcessSwitches &sw, bool oneOptionPerArgument = false)
{
    FUZZ_REQUIRE(o.TargetFreq >= FREQ_AUTO_DETECT && o.TargetFreq <= FREQ_26MHZ);
    FUZZ_REQUIRE(o.OnlyProgramInUseRegions <= SKIP_ERASE_METHOD);
    FUZZ_REQUIRE(o.DontChangeInfoBlocks <= 1);
    FUZZ_REQUIRE(o.DontChangeInfoBlocks == 0 || o.OnlyProgramInUseRegions == SECTOR_ERASE_METHOD ||
                 o.OnlyProgramInUseRegions == PATCH_ERASE_METHOD);
    FUZZ_REQUIRE((o.OptionalConfig.ResetMode & ~(kResetModeMask | kVerifyOnlyBit)) == 0);
    FUZZ_REQUIRE((o.MailLogSetup & ~(kLogOn | kDontLogLargeData)) == 0);
    FUZZ_REQUIRE(o.FlashMemoryIsRAM <= 1 && o.DebugRawDataLogOn <= 1 && o.StartAddressIsHardCoded <= 1);
    FUZZ_REQUIRE(sw.BusMon <= 1);
    FUZZ_REQUIRE(!sw.LogAutoNaming || (o.MailLogSetup & kLogOn) != 0);
    FUZZ_REQUIRE(o.IntelHexFileName.size() <= kMaxFileNameChars);
    FUZZ_REQUIRE(o.ReadBackBinFileName.size() <= kMaxFileNameChars);
    // A HEX file name is only taken once the file opened; read by every '/' it holds no
    // blank and no '/'.
    if (!o.IntelHexFileName.empty()) {
        FUZZ_REQUIRE(oneOptionPerArgument || o.IntelHexFileName.find_first_of(" /") == std::string::npos);
        FUZZ_REQUIRE(FileOpens(o.IntelHexFileName));
    }
    // A port is a number (one without a device fails when it opens) or a device path, never both.
    FUZZ_REQUIRE(o.Comport >= -1);
    FUZZ_REQUIRE(o.ComportPath.empty() || (oneOptionPerArgument && o.Comport == 0));
    if ((o.OptionalConfig.ResetMode & kVerifyOnlyBit) != 0)
        FUZZ_REQUIRE(!o.IntelHexFileName.empty());
    for (const PatchCodeEntry &e : o.PatchCode) {
        FUZZ_REQUIRE(e.Operation <= RD32);
        FUZZ_REQUIRE(e.Operation == WR16 || e.Operation == WR32 || e.Data == 0);
    }
}

bool SameRecord(const ProgramOptions &a, const ProcessSwitches &sa, const ProgramOptions &b,
                const ProcessSwitches &sb)
{
    if (a.PatchCode.size() != b.PatchCode.size())
        return false;
    for (size_t i = 0; i < a.PatchCode.size(); ++i) {
        const PatchCodeEntry &x = a.PatchCode[i];
        const PatchCodeEntry &y = b.PatchCode[i];
        if (x.Operation != y.Operation || x.Address != y.Address || x.Data != y.Data)
            return false;
    }
    return a.Comport == b.Comport && a.Baudrate == b.Baudrate && a.IntelHexFileName == b.IntelHexFileName &&
           a.HardCodedStartAddress == b.HardCodedStartAddress &&
           a.StartAddressIsHardCoded == b.StartAddressIsHardCoded &&
           a.OnlyProgramInUseRegions == b.OnlyProgramInUseRegions &&
           a.DontChangeInfoBlocks == b.DontChangeInfoBlocks &&
           a.ReadBackBinFileName == b.ReadBackBinFileName &&
           a.ReadBackStartAddress == b.ReadBackStartAddress && a.ReadBackSize == b.ReadBackSize &&
           a.Target == b.Target && a.TargetFreq == b.TargetFreq && a.LogFileName == b.LogFileName &&
           a.MailLogSetup == b.MailLogSetup && a.DebugRawDataLogOn == b.DebugRawDataLogOn &&
           a.OptionalConfig.ResetMode == b.OptionalConfig.ResetMode &&
           a.FlashMemoryIsRAM == b.FlashMemoryIsRAM && sa.RtsBootCtrl == sb.RtsBootCtrl &&
           sa.RtsLevel == sb.RtsLevel && sa.BusMon == sb.BusMon && sa.LogAutoNaming == sb.LogAutoNaming;
}

// What the argument stage must do, step by step: every line of the option file through
// ParseOptionString (cut at its first comment character), then the other arguments joined
// without a separator, then the check of the options together. A joined text above its limit
// fails the stage: *tooLong tells, and the result is that of the file alone (the stage may
// notice either failure first).
int ModelParseArguments(const std::string &file, const std::vector<std::string> &args, ProgramOptions &o,
                        ProcessSwitches &sw, bool *tooLong)
{
    std::string commandLine;
    for (const std::string &a : args)
        commandLine += a;
    *tooLong = commandLine.size() > kMaxCommandLineChars;
    for (size_t from = 0; from < file.size();) {
        const size_t nl = std::min(file.find('\n', from), file.size());
        std::string line = file.substr(from, nl - from);
        from = nl + 1;
        if (line.size() > kMaxOptionFileLineChars)
            return OPT_ERR_OPTION_FILE;
        line.resize(std::min(line.size(), line.find_first_of(std::string(";#*\r\0", 5))));
        if (!line.empty() && ParseOptionString(line, o, sw) != 0)
            return OPT_ERR_OPTION_FILE;
    }
    if (*tooLong)
        return 0;
    const int rc = ParseOptionString(commandLine, o, sw);
    return rc != 0 ? rc : CheckOptionsTogether(o);
}

bool Prepare()
{
    // Every option's failures are among the named ones: a new option cannot be left out (the
    // target would stop on its correct failure and go unfuzzed).
    for (const OptionDescriptor &d : OptionTable()) {
        if (!IsNamedFailure(d.failure) || (d.refused != 0 && !IsNamedFailure(d.refused))) {
            std::fprintf(stderr, "option %s: failure %d or %d not named in the fuzz target\n", d.name,
                         d.failure, d.refused);
            return false;
        }
    }
    fuzz_support::EnterScratchDir();
    fuzz_support::SilenceStdout();
    // Files the options may name, so that the paths past the open check are reached too.
    for (const char *name : {"a.hex", "A.HEX", "prog.hex", "PROG.HEX"}) {
        FILE *f = std::fopen(name, "w");
        if (f == nullptr)
            return false;
        std::fputs(":00000001FF\n", f);
        std::fclose(f);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = Prepare();
    FUZZ_REQUIRE(ready);
    const std::string text(reinterpret_cast<const char *>(data), size);

    ProgramOptions direct;
    ProcessSwitches directSw;
    const int rcText = ParseOptionString(text, direct, directSw);
    FUZZ_REQUIRE(rcText == 0 || IsNamedFailure(rcText));
    CheckRecord(direct, directSw);

    FILE *f = std::fopen(kOptionFile, "wb");
    FUZZ_REQUIRE(f != nullptr);
    FUZZ_REQUIRE(std::fwrite(data, 1, size, f) == size);
    std::fclose(f);

    // The same text as the option file and, line by line, as the other arguments.
    std::vector<std::string> args;
    for (size_t from = 0; from <= text.size() && args.size() < kMaxArguments;) {
        const size_t nl = std::min(text.find('\n', from), text.size());
        const std::string arg = text.substr(from, nl - from);
        // '@' would name further files; arguments hold no string end.
        if (arg.find_first_of(std::string("@\0", 2)) == std::string::npos)
            args.push_back(arg);
        from = nl + 1;
    }
    ProgramOptions model;
    ProcessSwitches modelSw;
    bool tooLong = false;
    const int rcModel = ModelParseArguments(text, args, model, modelSw, &tooLong);

    // The option file is applied first wherever it stands among the arguments.
    for (bool fileFirst : {true, false}) {
        const std::string fileArg = std::string("@") + kOptionFile;
        std::vector<const char *> argv = {"ZP4"};
        if (fileFirst)
            argv.push_back(fileArg.c_str());
        for (const std::string &a : args)
            argv.push_back(a.c_str());
        if (!fileFirst)
            argv.push_back(fileArg.c_str());
        ProgramOptions parsed;
        ProcessSwitches parsedSw;
        const int rc = ParseArguments(static_cast<int>(argv.size()), argv.data(), parsed, parsedSw, false);
        FUZZ_REQUIRE(rc == 0 || rc == OPT_ERR_OPTION_FILE || rc == OPT_ERR_COMMAND_LINE_TOO_LONG ||
                     IsNamedFailure(rc));
        CheckRecord(parsed, parsedSw);
        if (tooLong) {
            FUZZ_REQUIRE(rc == OPT_ERR_COMMAND_LINE_TOO_LONG || (rcModel != 0 && rc == rcModel));
        } else {
            FUZZ_REQUIRE(rc == rcModel);
            FUZZ_REQUIRE(SameRecord(parsed, parsedSw, model, modelSw));
        }
    }

    // The POSIX rule reads the same arguments with values that keep '/' and blanks: it ends in
    // a named failure or 0 and leaves a sound record.
    std::vector<const char *> argv = {"ZP4"};
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    ProgramOptions posix;
    ProcessSwitches posixSw;
    const int rcPosix = ParseArguments(static_cast<int>(argv.size()), argv.data(), posix, posixSw, true);
    FUZZ_REQUIRE(rcPosix == 0 || rcPosix == OPT_ERR_COMMAND_LINE_TOO_LONG || IsNamedFailure(rcPosix));
    CheckRecord(posix, posixSw, true);

    return 0;
}
