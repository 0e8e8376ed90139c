// Any text as ZP4's options: once as one command-line text (ParseOptionString) and once as an
// option file (ParseArguments with "@file"). A parse ends in 0 or one of the named failure
// values, the record never holds a value outside its choices, and an option file of one line
// without comment characters applies exactly what the same text does on the command line.

#include "fuzz_support.h"
#include "option_parser.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

constexpr const char *kOptionFile = "opts.cfg";

const int kNamedFailures[] = {
    OPT_ERR_MISSING_EQUALS, OPT_ERR_NAME_TOO_LONG, OPT_ERR_B,         OPT_ERR_C,
    OPT_ERR_F,              OPT_ERR_READ,          OPT_ERR_I_OPEN,    OPT_ERR_I,
    OPT_ERR_T,              OPT_ERR_US,            OPT_ERR_DUMP,      OPT_ERR_RAM,
    OPT_ERR_DEBUG,          OPT_ERR_P_NO_ENTRY,    OPT_ERR_P,         OPT_ERR_BUSMON,
    OPT_ERR_RTSBOOTCTRL,    OPT_ERR_RESETMODE,     OPT_ERR_VERIFY_OPEN, OPT_ERR_VERIFY,
    OPT_ERR_STARTADDRESS,   OPT_ERR_UNKNOWN,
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
void CheckRecord(const ProgramOptions &o, const ProcessSwitches &sw)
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
    // A HEX file name is only taken once the file opened; it holds no blank and no '/'.
    if (!o.IntelHexFileName.empty()) {
        FUZZ_REQUIRE(o.IntelHexFileName.find_first_of(" /") == std::string::npos);
        FUZZ_REQUIRE(FileOpens(o.IntelHexFileName));
    }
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
           a.DontChangeInfoBlocks == b.DontChangeInfoBlocks && a.ReadBackBinFileName == b.ReadBackBinFileName &&
           a.ReadBackStartAddress == b.ReadBackStartAddress && a.ReadBackSize == b.ReadBackSize &&
           a.Target == b.Target && a.TargetFreq == b.TargetFreq && a.LogFileName == b.LogFileName &&
           a.MailLogSetup == b.MailLogSetup && a.DebugRawDataLogOn == b.DebugRawDataLogOn &&
           a.OptionalConfig.ResetMode == b.OptionalConfig.ResetMode && a.FlashMemoryIsRAM == b.FlashMemoryIsRAM &&
           sa.RtsBootCtrl == sb.RtsBootCtrl && sa.RtsLevel == sb.RtsLevel && sa.BusMon == sb.BusMon &&
           sa.LogAutoNaming == sb.LogAutoNaming;
}

bool Prepare()
{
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
    ProgramOptions viaFile;
    ProcessSwitches viaFileSw;
    const std::string arg = std::string("@") + kOptionFile;
    const char *argv[] = {"ZP4", arg.c_str()};
    const int rcFile = ParseArguments(2, argv, viaFile, viaFileSw);
    // The command-line text is empty here, so only the option file can fail.
    FUZZ_REQUIRE(rcFile == 0 || rcFile == OPT_ERR_OPTION_FILE);
    CheckRecord(viaFile, viaFileSw);

    // One line without a comment character or line end reads the same from a file.
    const bool plainLine = size > 0 && size <= kMaxOptionFileLineChars &&
                           text.find_first_of(std::string(";#*\n\r\0", 6)) == std::string::npos;
    if (plainLine) {
        FUZZ_REQUIRE((rcText == 0) == (rcFile == 0));
        FUZZ_REQUIRE(SameRecord(direct, directSw, viaFile, viaFileSw));
    }
    return 0;
}
