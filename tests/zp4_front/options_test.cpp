// Argument lists and option files against the options record they yield, or the failure
// value and the message they print.
#include "option_parser.h"
#include "option_table.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using Check = std::function<void(const ProgramOptions &, const ProcessSwitches &)>;

struct Case {
    const char *what;
    std::vector<std::string> args; // without the program name
    int failure;                   // 0: accepted
    Check check;                   // fields after parsing (may be empty)
    const char *message;           // printed text that must appear (may be empty)
    bool windows = false;          // read by the Windows rule: every '/' starts an option
};

// Runs every case in a scratch directory that holds a few input and option files.
class OptionsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zp4_opts_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(getcwd(oldCwd_, sizeof oldCwd_), oldCwd_);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        Write("prog.hex", ":00000001FF\n");
        Write("A.HEX", ":00000001FF\n");
        Write("Twin.hex", ":00000001FF\n");
        Write("TWIN.HEX", ":00000001FF\n");
        Write("opts.cfg", "/B=115200\n");
        Write("fast.cfg", "/B=921600 ; fast\n");
        Write("comments.cfg", "# whole line comment\r\n* star comment\r\n/C=4\r\n/T = 5 # trailing\r\n\r\n");
        Write("bad.cfg", "/C=2\n/B=xyz\n/T=9\n");
        Write("two.cfg", "/P=wr16(10,20)\n");
        Write("sub", "");
        ASSERT_EQ(mkdir("cfgdir", 0700), 0);
        ASSERT_EQ(mkdir("fw", 0700), 0);
        Write("fw/my fw.hex", ":00000001FF\n");
        Write("myfw.hex", ":00000001FF\n");
        Write("paths.cfg", "/I=fw/my fw.hex   /C=3 ; a file name with a blank, then the port\n"
                           "/READ=(out/b.bin,0,10)/T=5\n");
    }
    void TearDown() override
    {
        ASSERT_EQ(chdir(oldCwd_), 0);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    static void Write(const std::string &name, const std::string &text) { std::ofstream(name) << text; }

    void Run(const Case &c)
    {
        SCOPED_TRACE(c.what);
        std::vector<const char *> argv{"ZP4"};
        for (const std::string &a : c.args)
            argv.push_back(a.c_str());
        ProgramOptions o;
        ProcessSwitches sw;
        ::testing::internal::CaptureStdout();
        const int failure = ParseArguments(static_cast<int>(argv.size()), argv.data(), o, sw, !c.windows);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(failure, c.failure) << out;
        if (c.check)
            c.check(o, sw);
        if (c.message && *c.message) {
            EXPECT_NE(out.find(c.message), std::string::npos) << "output was: " << out;
        }
    }

    std::string dir_;
    char oldCwd_[4096] = {};
};

TEST_F(OptionsTest, DefaultsWithoutOptions)
{
    Run({"no option",
         {},
         0,
         [](const ProgramOptions &o, const ProcessSwitches &sw) {
             EXPECT_EQ(o.Comport, -1);
             EXPECT_EQ(o.Baudrate, 115200u);
             EXPECT_EQ(o.TargetFreq, FREQ_AUTO_DETECT);
             EXPECT_EQ(o.LogFileName, "Zp4.log");
             EXPECT_EQ(o.MailLogSetup, 0u);
             EXPECT_TRUE(o.IntelHexFileName.empty());
             EXPECT_TRUE(o.ReadBackBinFileName.empty());
             EXPECT_EQ(sw.RtsBootCtrl, 0u);
             EXPECT_EQ(sw.RtsLevel, 1u);
             EXPECT_EQ(sw.BusMon, 0u);
         },
         ""});
}

TEST_F(OptionsTest, GatheringAndPrecedence)
{
    const Case cases[] = {
        // Names and values are case-blind, the file name keeps its case (prog.hex is found).
        {"case-blind names",
         {"/i=prog.hex", "/c=3", "/t=12"},
         0,
         [](const ProgramOptions &o, const ProcessSwitches &) {
             EXPECT_EQ(o.IntelHexFileName, "prog.hex");
             EXPECT_EQ(o.Comport, 3);
             EXPECT_EQ(o.Target, 12u);
         },
         ""},
        // A name written for Windows: not there as given, but once in another case. That file
        // is taken and the session log will say so.
        {"file name in another case",
         {"/I=PROG.HEX"},
         0,
         [](const ProgramOptions &o, const ProcessSwitches &) {
             EXPECT_EQ(o.IntelHexFileName, "prog.hex");
             ASSERT_EQ(o.ArgumentNotes.size(), 1u);
             EXPECT_EQ(o.ArgumentNotes[0],
                       "Input file PROG.HEX not found, using prog.hex (the same name in another case)");
         },
         ""},
        {"option file in another case",
         {"@FAST.CFG"},
         0,
         [](const ProgramOptions &o, const ProcessSwitches &sw) {
             EXPECT_EQ(o.Baudrate, 921600u);
             EXPECT_EQ(sw.OptionFiles, std::vector<std::string>{"fast.cfg"});
         },
         ""},
        // Two files that differ in case only: which one was meant cannot be told.
        {"two names in another case",
         {"/I=twin.hex"},
         OPT_ERR_I_OPEN,
         nullptr,
         "\n### Can't open file: twin.hex ###"},
        // Two arguments are gathered into one text without a separator.
        {"gathered",
         {"/I=A.HEX", "/C=1"},
         0,
         [](const ProgramOptions &o, const ProcessSwitches &) {
             EXPECT_EQ(o.IntelHexFileName, "A.HEX");
             EXPECT_EQ(o.Comport, 1);
         },
         ""},
        // A file name value ends at the next '/': the rest is the next option.
        {"cut at slash",
         {"/I=A.HEX/C=2"},
         0,
         [](const ProgramOptions &o, const ProcessSwitches &) {
             EXPECT_EQ(o.IntelHexFileName, "A.HEX");
             EXPECT_EQ(o.Comport, 2);
         },
         ""},
        // Windows: a path's '/' cuts the name, and the rest has no '='.
        {"path cut",
         {"/I=sub/prog.hex"},
         OPT_ERR_MISSING_EQUALS,
         nullptr,
         "\n### missing '=' in /I=sub/prog.hex ",
         true},
        // POSIX: the path is the value ("sub" is a file here, so it names no folder).
        {"path kept",
         {"/I=sub/prog.hex"},
         OPT_ERR_I_OPEN,
         nullptr,
         "\n### Can't open file: sub/prog.hex ###\n### sub/prog.hex: Not a directory ###"},
        // Comment after ';' in an option file is ignored.
        {"option file comment",
         {"@fast.cfg"},
         0,
         [](const ProgramOptions &o, const ProcessSwitches &) { EXPECT_EQ(o.Baudrate, 921600u); },
         ""},
        // The command line wins over an option file, whatever the order of the arguments.
        {"command line last, file first",
         {"@opts.cfg", "/B=9600"},
         0,
         [](const ProgramOptions &o, const ProcessSwitches &) { EXPECT_EQ(o.Baudrate, 9600u); },
         ""},
        {"command line last, file second",
         {"/B=9600", "@opts.cfg"},
         0,
         [](const ProgramOptions &o, const ProcessSwitches &) { EXPECT_EQ(o.Baudrate, 9600u); },
         ""},
        // Within one text the later option wins.
        {"later wins",
         {"/B=9600/B=19200"},
         0,
         [](const ProgramOptions &o, const ProcessSwitches &) { EXPECT_EQ(o.Baudrate, 19200u); },
         ""},
        // '#' and '*' comments, CR LF line ends, blanks inside an option and empty lines.
        {"comment characters",
         {"@comments.cfg"},
         0,
         [](const ProgramOptions &o, const ProcessSwitches &) {
             EXPECT_EQ(o.Comport, 4);
             EXPECT_EQ(o.Target, 5u);
         },
         ""},
        // An '@' with nothing after it is skipped.
        {"empty option file name",
         {"@", "/C=6"},
         0,
         [](const ProgramOptions &o, const ProcessSwitches &) { EXPECT_EQ(o.Comport, 6); },
         ""},
        // A missing option file fails with 1 and names the path as typed.
        {"missing option file",
         {"@Missing.cfg"},
         1,
         nullptr,
         "\n### Can't open option file = Missing.cfg ###\n### (1) Wrong parameters in option file: "
         "Missing.cfg ###"},
        // A directory opens for reading here but reads nothing: it is no option file.
        {"option file is a directory",
         {"@cfgdir", "/C=6"},
         1,
         nullptr,
         "\n### Can't open option file = cfgdir ###\n### (1) Wrong parameters in option file: cfgdir ###"},
        // A bad line stops the file at once with 807; lines before it stay applied.
        {"bad line in option file",
         {"@bad.cfg"},
         OPT_ERR_OPTION_FILE,
         [](const ProgramOptions &o, const ProcessSwitches &) {
             EXPECT_EQ(o.Comport, 2);
             EXPECT_EQ(o.Target, 0u);
         },
         "\n### Error in paramter /B=?? ###\n### (807) Wrong parameters in option file: bad.cfg ###"},
        // The command-line failure message carries the option's value.
        {"command line failure",
         {"/C=x"},
         OPT_ERR_C,
         nullptr,
         "\n### Error in paramter /C=?? ###\n### (355) Wrong parameters on commandline ###"},
        // Patch code of option files and command line adds up in order.
        {"patch lists add up",
         {"@two.cfg", "/P=rd32(ff4800)"},
         0,
         [](const ProgramOptions &o, const ProcessSwitches &) {
             ASSERT_EQ(o.PatchCodeCount(), 2u);
             EXPECT_EQ(o.PatchCode[0].Operation, WR16);
             EXPECT_EQ(o.PatchCode[1].Operation, RD32);
             EXPECT_EQ(o.PatchCode[1].Address, 0xFF4800u);
         },
         ""},
    };
    for (const Case &c : cases)
        Run(c);
}

TEST_F(OptionsTest, PortListsAndStationOptions)
{
    using O = const ProgramOptions &;
    using S = const ProcessSwitches &;
    using Ports = std::vector<uint32_t>;
    const Case cases[] = {
        // One port is the old option: Comport and a list of one.
        {"one port",
         {"/C=3"},
         0,
         [](O o, S sw) {
             EXPECT_EQ(o.Comport, 3);
             EXPECT_EQ(sw.Comports, Ports{3});
         },
         ""},
        {"list in its order",
         {"/C=7,3,4"},
         0,
         [](O o, S sw) {
             EXPECT_EQ(o.Comport, 7);
             EXPECT_EQ(sw.Comports, (Ports{7, 3, 4}));
         },
         ""},
        {"range",
         {"/C=3-6"},
         0,
         [](O, S sw) {
             EXPECT_EQ(sw.Comports, (Ports{3, 4, 5, 6}));
         },
         ""},
        {"ranges and numbers",
         {"/C=1,3-4,9"},
         0,
         [](O, S sw) {
             EXPECT_EQ(sw.Comports, (Ports{1, 3, 4, 9}));
         },
         ""},
        {"next option after the list",
         {"/C=3,4/B=9600"},
         0,
         [](O o, S sw) {
             EXPECT_EQ(sw.Comports, (Ports{3, 4}));
             EXPECT_EQ(o.Baudrate, 9600u);
         },
         ""},
        // A comma that no number follows ends the list, as the one number always did.
        {"trailing comma", {"/C=3,"}, 0, [](O, S sw) { EXPECT_EQ(sw.Comports, Ports{3}); }, ""},
        // Two sessions on one port would fight over it.
        {"port twice", {"/C=3,4,3"}, OPT_ERR_C, nullptr, "\n### Error in paramter /C=?? ###"},
        {"range overlaps", {"/C=3-5,4"}, OPT_ERR_C, nullptr, ""},
        {"range runs down", {"/C=6-3"}, OPT_ERR_C, nullptr, ""},
        // A range beyond every port number would otherwise take gigabytes.
        {"huge range", {"/C=1-4000000000"}, OPT_ERR_C, nullptr, ""},
        {"later /C wins",
         {"/C=3-5/C=8"},
         0,
         [](O o, S sw) {
             EXPECT_EQ(o.Comport, 8);
             EXPECT_EQ(sw.Comports, Ports{8});
         },
         ""},
        {"json file keeps its case",
         {"/json=Run.JSONL"},
         0,
         [](O, S sw) { EXPECT_EQ(sw.JsonFile, "Run.JSONL"); },
         ""},
        {"json to standard output", {"/JSON=-"}, 0, [](O, S sw) { EXPECT_EQ(sw.JsonFile, "-"); }, ""},
        {"json without a name", {"/JSON="}, OPT_ERR_JSON, nullptr, "\n### Error in paramter /JSON= ###"},
        {"parallel boot", {"/ParallelBoot=1"}, 0, [](O o, S) { EXPECT_EQ(o.ParallelBoot, 1u); }, ""},
        {"boot lock by default", {"/C=3"}, 0, [](O o, S) { EXPECT_EQ(o.ParallelBoot, 0u); }, ""},
        {"parallel boot bad",
         {"/PARALLELBOOT=x"},
         OPT_ERR_PARALLELBOOT,
         nullptr,
         "\n### Error in paramter /PARALLELBOOT=?? ###"},
    };
    for (const Case &c : cases)
        Run(c);
}

TEST_F(OptionsTest, OptionValues)
{
    using O = const ProgramOptions &;
    using S = const ProcessSwitches &;
    const Case cases[] = {
        // /F: 12, 20, 24, 26 have their index; every other number is 10.368 MHz.
        {"/F=10", {"/F=10"}, 0, [](O o, S) { EXPECT_EQ(o.TargetFreq, FREQ_10_368MHZ); }, ""},
        {"/F=11", {"/F=11"}, 0, [](O o, S) { EXPECT_EQ(o.TargetFreq, FREQ_10_368MHZ); }, ""},
        {"/F=12", {"/F=12"}, 0, [](O o, S) { EXPECT_EQ(o.TargetFreq, FREQ_12MHZ); }, ""},
        {"/F=20", {"/F=20"}, 0, [](O o, S) { EXPECT_EQ(o.TargetFreq, FREQ_20_736MHZ); }, ""},
        {"/F=24", {"/F=24"}, 0, [](O o, S) { EXPECT_EQ(o.TargetFreq, FREQ_24MHZ); }, ""},
        {"/F=26", {"/F=26"}, 0, [](O o, S) { EXPECT_EQ(o.TargetFreq, FREQ_26MHZ); }, ""},
        {"/F=x", {"/F=x"}, OPT_ERR_F, nullptr, "\n### Error in paramter /F=?? ###"},
        // /US: erase method and info-block flag; 2 is reported and changes nothing.
        {"/US=3",
         {"/US=3"},
         0,
         [](O o, S) {
             EXPECT_EQ(o.OnlyProgramInUseRegions, SECTOR_ERASE_METHOD);
             EXPECT_EQ(o.DontChangeInfoBlocks, 1u);
         },
         ""},
        {"/US=5",
         {"/US=5"},
         0,
         [](O o, S) {
             EXPECT_EQ(o.OnlyProgramInUseRegions, PATCH_ERASE_METHOD);
             EXPECT_EQ(o.DontChangeInfoBlocks, 1u);
         },
         ""},
        {"/US=6", {"/US=6"}, 0, [](O o, S) { EXPECT_EQ(o.OnlyProgramInUseRegions, SKIP_ERASE_METHOD); }, ""},
        {"/US=2 keeps method",
         {"/US=4/US=2"},
         0,
         [](O o, S) { EXPECT_EQ(o.OnlyProgramInUseRegions, PATCH_ERASE_METHOD); },
         "\n### Unsupported value /US=2 ###"},
        {"/US=x", {"/US=x"}, OPT_ERR_US, nullptr, "\n### Error in paramter /US=?? ###"},
        // /RAM is inverted: 1 selects flash, 0 (and any other number) RAM.
        {"/RAM=1", {"/RAM=1"}, 0, [](O o, S) { EXPECT_EQ(o.FlashMemoryIsRAM, 0u); }, ""},
        {"/RAM=0", {"/RAM=0"}, 0, [](O o, S) { EXPECT_EQ(o.FlashMemoryIsRAM, 1u); }, ""},
        {"/RAM=7", {"/RAM=7"}, 0, [](O o, S) { EXPECT_EQ(o.FlashMemoryIsRAM, 1u); }, ""},
        // /RtsBootCtrl: a single 0 counts as mode 1, "0,1" leaves it off.
        {"/RtsBootCtrl=0",
         {"/RtsBootCtrl=0"},
         0,
         [](O, S sw) {
             EXPECT_EQ(sw.RtsBootCtrl, 1u);
             EXPECT_EQ(sw.RtsLevel, 1u);
         },
         ""},
        {"/RtsBootCtrl=0,1", {"/RtsBootCtrl=0,1"}, 0, [](O, S sw) { EXPECT_EQ(sw.RtsBootCtrl, 0u); }, ""},
        {"/RtsBootCtrl=3,0",
         {"/RtsBootCtrl=3,0"},
         0,
         [](O, S sw) {
             EXPECT_EQ(sw.RtsBootCtrl, 3u);
             EXPECT_EQ(sw.RtsLevel, 0u);
         },
         ""},
        {"/RtsBootCtrl=x",
         {"/RtsBootCtrl=x"},
         OPT_ERR_RTSBOOTCTRL,
         nullptr,
         "\n### Error in paramter /RTSBOOTCTRL=?? ###"},
        // /DEBUG is hexadecimal: 10 is 16 and switches nothing on.
        {"/DEBUG=1",
         {"/DEBUG=1"},
         0,
         [](O o, S sw) {
             EXPECT_EQ(o.MailLogSetup, kLogOn);
             EXPECT_FALSE(sw.LogAutoNaming);
         },
         ""},
        {"/DEBUG=3",
         {"/DEBUG=3"},
         0,
         [](O o, S sw) {
             EXPECT_EQ(o.MailLogSetup, kLogOn);
             EXPECT_TRUE(sw.LogAutoNaming);
         },
         ""},
        {"/DEBUG=10",
         {"/DEBUG=10"},
         0,
         [](O o, S sw) {
             EXPECT_EQ(o.MailLogSetup, 0u);
             EXPECT_EQ(o.DebugRawDataLogOn, 0u);
             EXPECT_FALSE(sw.LogAutoNaming);
         },
         ""},
        {"/DEBUG=C",
         {"/DEBUG=c"},
         0,
         [](O o, S) {
             EXPECT_EQ(o.MailLogSetup, kDontLogLargeData);
             EXPECT_EQ(o.DebugRawDataLogOn, 1u);
         },
         ""},
        {"/DEBUG=g", {"/DEBUG=g"}, OPT_ERR_DEBUG, nullptr, "\n### Error in paramter /DEBUG=?? ###"},
        // /P: entries in order, lower case accepted, a broken opening skipped.
        {"/P two WR32",
         {"/P=wr32(ff0054,47),wr32(ff0014,20000)"},
         0,
         [](O o, S) {
             ASSERT_EQ(o.PatchCodeCount(), 2u);
             EXPECT_EQ(o.PatchCode[0].Operation, WR32);
             EXPECT_EQ(o.PatchCode[0].Address, 0xFF0054u);
             EXPECT_EQ(o.PatchCode[0].Data, 0x47u);
             EXPECT_EQ(o.PatchCode[1].Address, 0xFF0014u);
             EXPECT_EQ(o.PatchCode[1].Data, 0x20000u);
         },
         ""},
        {"/P skips a broken entry",
         {"/P=WR16(10,zz),RD16(FF4800)"},
         0,
         [](O o, S) {
             ASSERT_EQ(o.PatchCodeCount(), 1u);
             EXPECT_EQ(o.PatchCode[0].Operation, RD16);
             EXPECT_EQ(o.PatchCode[0].Address, 0xFF4800u);
         },
         ""},
        {"/P=hello", {"/P=hello"}, OPT_ERR_P_NO_ENTRY, nullptr, "\n### Error in paramter /P= ###"},
        {"/P= empty", {"/P="}, OPT_ERR_P, nullptr, "\n### Error in paramter /P= ###"},
        // /DUMP names Dump.bin, /DUMP=0 takes the read-back away again.
        {"/DUMP=1", {"/DUMP=1"}, 0, [](O o, S) { EXPECT_EQ(o.ReadBackBinFileName, "Dump.bin"); }, ""},
        {"/DUMP=0 after 1",
         {"/DUMP=1/DUMP=0"},
         0,
         [](O o, S) { EXPECT_TRUE(o.ReadBackBinFileName.empty()); },
         ""},
        // /READ takes a file name (case kept), a hex start and a hex size.
        {"/READ",
         {"/READ=(Out.Bin,60000000,0)"},
         0,
         [](O o, S) {
             EXPECT_EQ(o.ReadBackBinFileName, "Out.Bin");
             EXPECT_EQ(o.ReadBackStartAddress, 0x60000000u);
             EXPECT_EQ(o.ReadBackSize, 0u);
         },
         ""},
        {"/READ missing size",
         {"/READ=(out.bin,1)"},
         OPT_ERR_READ,
         nullptr,
         "\n### Error in paramter /READ() "
         "###\nSYNTAX:\n/READ=(FileName,StartAddress,Size)\nERROR:\n/READ=(out.bin,1)"},
        // /VERIFY sets the file and the verify bit; the file must exist.
        {"/VERIFY",
         {"/VERIFY=prog.hex"},
         0,
         [](O o, S) {
             EXPECT_EQ(o.IntelHexFileName, "prog.hex");
             EXPECT_EQ(o.OptionalConfig.ResetMode, kVerifyOnlyBit);
         },
         ""},
        {"/VERIFY missing",
         {"/VERIFY=none.hex"},
         OPT_ERR_VERIFY_OPEN,
         nullptr,
         "\n### Can't open file: none.hex ###"},
        {"/VERIFY=", {"/VERIFY="}, OPT_ERR_VERIFY, nullptr, "\n### Error in paramter /I= ###"},
        // /ResetMode keeps the verify bit; out of range is reported and changes nothing.
        {"/ResetMode=2",
         {"/VERIFY=prog.hex/ResetMode=2"},
         0,
         [](O o, S) { EXPECT_EQ(o.OptionalConfig.ResetMode, kVerifyOnlyBit | JUMP2START_ADDR_MODE); },
         ""},
        {"/ResetMode=9",
         {"/ResetMode=3/ResetMode=9"},
         0,
         [](O o, S) { EXPECT_EQ(o.OptionalConfig.ResetMode, DO_NOT_RESET_MODE); },
         "\n### /ResetMode=9   (9) out of range ###"},
        // /StartAddress is hexadecimal, 0x allowed.
        {"/StartAddress",
         {"/StartAddress=0x1000"},
         0,
         [](O o, S) {
             EXPECT_EQ(o.HardCodedStartAddress, 0x1000u);
             EXPECT_EQ(o.StartAddressIsHardCoded, 1u);
         },
         ""},
        {"/StartAddress bad",
         {"/StartAddress=zz"},
         OPT_ERR_STARTADDRESS,
         nullptr,
         "\n### Error in paramter /STARTADRRESS "
         "###\nSYNTAX:\n//StartAddress=<ADDRESS>\nERROR:\n/StartAddress=zz"},
        // /BusMon on for nonzero.
        {"/BusMon=1", {"/BusMon=1"}, 0, [](O, S sw) { EXPECT_EQ(sw.BusMon, 1u); }, ""},
        // Plain numbers: no sign, nothing beyond 32 bits.
        {"/B overflow", {"/B=4294967296"}, OPT_ERR_B, nullptr, "\n### Error in paramter /B=?? ###"},
        {"/B largest", {"/B=4294967295"}, 0, [](O o, S) { EXPECT_EQ(o.Baudrate, 4294967295u); }, ""},
        {"/T=x", {"/T=x"}, OPT_ERR_T, nullptr, "\n### Error in paramter /T=?? ###"},
        {"/BusMon=x", {"/BusMon=x"}, OPT_ERR_BUSMON, nullptr, "\n### Error in paramter /BUSMON=?? ###"},
        {"/DUMP=x", {"/DUMP=x"}, OPT_ERR_DUMP, nullptr, "\n### Error in paramter /DUMP=?? ###"},
        {"/RAM=x", {"/RAM=x"}, OPT_ERR_RAM, nullptr, "\n### Error in paramter /RAM=?? ###"},
        {"/ResetMode=x",
         {"/ResetMode=x"},
         OPT_ERR_RESETMODE,
         nullptr,
         "\n### Error in paramter /ResetMode=?? ###"},
        {"/I=", {"/I="}, OPT_ERR_I, nullptr, "\n### Error in paramter /I= ###"},
    };
    for (const Case &c : cases)
        Run(c);
}

TEST_F(OptionsTest, SyntaxAndLimits)
{
    const std::string longName(1024, 'n');
    const std::string longPath(256, 'p');
    const std::string optionName29 = "/" + std::string(28, 'X');
    const Case cases[] = {
        {"missing =", {"/C"}, OPT_ERR_MISSING_EQUALS, nullptr, "\n### missing '=' in /C "},
        {"unknown", {"/FOO=1"}, OPT_ERR_UNKNOWN, nullptr, "\n### Error unknown parameter /FOO ###"},
        {"unknown, typed in lower case",
         {"/foo=1"},
         OPT_ERR_UNKNOWN,
         nullptr,
         "\n### Error unknown parameter /FOO ###"},
        // A name of 29 characters is looked up; 30 fails and is named.
        {"29-character name",
         {optionName29 + "=1"},
         OPT_ERR_UNKNOWN,
         nullptr,
         "\n### Error unknown parameter"},
        {"30-character name",
         {optionName29 + "Y=1"},
         OPT_ERR_NAME_TOO_LONG,
         nullptr,
         "\n### Option name longer than 29 characters: /XXXXXXXXXXXXXXXXXXXXXXXXXXXXY ###"},
        // Over-long values fail clearly instead of overflowing a buffer.
        {"file name too long",
         {"/I=" + longName},
         OPT_ERR_I,
         nullptr,
         "\n### File name in /I longer than 1023 characters"},
        {"read-back name too long",
         {"/READ=(" + longName + ",0,0)"},
         OPT_ERR_READ,
         nullptr,
         "\n### File name in /READ longer than 1023 characters"},
        {"option file path too long",
         {"@" + longPath},
         OPT_ERR_OPTION_FILE,
         nullptr,
         "\n### Option file path longer than 255 characters: @ppp"},
        {"command line too long",
         {"/C=1", std::string(4093, 'z')},
         OPT_ERR_COMMAND_LINE_TOO_LONG,
         nullptr,
         "\n### Command line longer than 4095 characters ###"},
        // Exactly 4095 characters are still taken.
        {"command line at its limit",
         {"/C=1", std::string(4091, 'z')},
         0,
         [](const ProgramOptions &o, const ProcessSwitches &) { EXPECT_EQ(o.Comport, 1); },
         ""},
        // Text without any '/' sets nothing and is no error.
        {"no option text",
         {"hello"},
         0,
         [](const ProgramOptions &o, const ProcessSwitches &) { EXPECT_EQ(o.Comport, -1); },
         ""},
    };
    for (const Case &c : cases)
        Run(c);
}

// POSIX: each argument is one option unless a known option's "/NAME=" follows inside it, so
// values hold paths and blanks; numbers keep their rules and ports may be device paths.
TEST_F(OptionsTest, PosixPathsAndPorts)
{
    ASSERT_EQ(mkfifo("fifo.hex", 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", "zero.cfg"), 0);
    const std::string here = dir_;
    const std::string parent = "../" + here.substr(here.find_last_of('/') + 1) + "/A.HEX";
    const Case cases[] = {
        {"absolute path",
         {"/I=" + here + "/fw/my fw.hex", "/C=1"},
         0,
         [here](const ProgramOptions &o, const ProcessSwitches &) {
             EXPECT_EQ(o.IntelHexFileName, here + "/fw/my fw.hex");
         },
         ""},
        {"relative paths",
         {"/I=./A.HEX", "/VERIFY=" + parent},
         0,
         [parent](const ProgramOptions &o, const ProcessSwitches &) {
             EXPECT_EQ(o.IntelHexFileName, parent);
         },
         ""},
        // An argument that does not begin with '/' continues the one before, as the blanks
        // between arguments never counted.
        {"value split by the shell",
         {"/I=my", "fw.hex"},
         0,
         [](const ProgramOptions &o, const ProcessSwitches &) { EXPECT_EQ(o.IntelHexFileName, "myfw.hex"); },
         ""},
        {"read-back into a folder",
         {"/READ=(out/b.bin,1000,20)"},
         0,
         [](const ProgramOptions &o, const ProcessSwitches &) {
             EXPECT_EQ(o.ReadBackBinFileName, "out/b.bin");
             EXPECT_EQ(o.ReadBackStartAddress, 0x1000u);
         },
         ""},
        {"option file with paths",
         {"@paths.cfg"},
         0,
         [](const ProgramOptions &o, const ProcessSwitches &) {
             EXPECT_EQ(o.IntelHexFileName, "fw/my fw.hex");
             EXPECT_EQ(o.Comport, 3);
             EXPECT_EQ(o.ReadBackBinFileName, "out/b.bin");
             EXPECT_EQ(o.Target, 5u);
         },
         ""},
        {"device path port",
         {"/C=/dev/serial/by-id/usb-x-if00"},
         0,
         [](const ProgramOptions &o, const ProcessSwitches &) {
             EXPECT_EQ(o.ComportPath, "/dev/serial/by-id/usb-x-if00");
             EXPECT_EQ(o.Comport, 0);
         },
         ""},
        {"relative device path",
         {"/C=./COM5"},
         0,
         [](const ProgramOptions &o, const ProcessSwitches &) { EXPECT_EQ(o.ComportPath, "./COM5"); },
         ""},
        {"several device paths",
         {"/C=/dev/ttyUSB0,/dev/ttyUSB1"},
         0,
         [](const ProgramOptions &o, const ProcessSwitches &sw) {
             EXPECT_EQ(o.ComportPath, "/dev/ttyUSB0");
             EXPECT_EQ(sw.ComportPaths, (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB1"}));
             EXPECT_TRUE(sw.Comports.empty());
         },
         ""},
        {"a device path twice", {"/C=/dev/ttyUSB0,/dev/ttyUSB0"}, OPT_ERR_C, nullptr, ""},
        {"a number among device paths", {"/C=/dev/ttyUSB0,3"}, OPT_ERR_C, nullptr, ""},
        {"a number after a path",
         {"/C=/dev/ttyUSB0", "/C=254"},
         0,
         [](const ProgramOptions &o, const ProcessSwitches &) {
             EXPECT_EQ(o.Comport, 254);
             EXPECT_TRUE(o.ComportPath.empty());
         },
         ""},
        // Any number reads, as "/C=%u" did: a number without a port (0, 255) fails when the
        // session opens it, with 3. One beyond the record's field does not read.
        {"port 0",
         {"/C=0"},
         0,
         [](const ProgramOptions &o, const ProcessSwitches &) { EXPECT_EQ(o.Comport, 0); },
         ""},
        {"port 255",
         {"/C=255"},
         0,
         [](const ProgramOptions &o, const ProcessSwitches &) { EXPECT_EQ(o.Comport, 255); },
         ""},
        {"port 0 on Windows",
         {"/C=0"},
         0,
         [](const ProgramOptions &o, const ProcessSwitches &) { EXPECT_EQ(o.Comport, 0); },
         "",
         true},
        {"port beyond 31 bits", {"/C=2147483648"}, OPT_ERR_C, nullptr, "\n### Error in paramter /C=?? ###"},
        {"no device path on Windows", {"/C=/dev/ttyUSB0"}, OPT_ERR_C, nullptr, "", true},
        {"log file",
         {"/LOG=logs/run 1.log", "/DEBUG=3"},
         0,
         [](const ProgramOptions &o, const ProcessSwitches &sw) {
             EXPECT_EQ(o.LogFileName, "logs/run 1.log");
             EXPECT_TRUE(sw.LogFileNamed);
             EXPECT_TRUE(sw.LogAutoNaming);
         },
         ""},
        // Inputs that never end are refused like a missing file, with the reason.
        {"FIFO as HEX file",
         {"/I=fifo.hex"},
         OPT_ERR_I_OPEN,
         nullptr,
         "\n### Can't open file: fifo.hex ###\n### fifo.hex: not a regular file ###"},
        {"FIFO as verify file",
         {"/VERIFY=fifo.hex"},
         OPT_ERR_VERIFY_OPEN,
         nullptr,
         "\n### fifo.hex: not a regular file ###"},
        {"endless option file",
         {"@zero.cfg"},
         1,
         nullptr,
         "\n### (1) Wrong parameters in option file: zero.cfg ###\n### zero.cfg: not a regular file ###"},
    };
    for (const Case &c : cases)
        Run(c);
}

TEST_F(OptionsTest, OverlongOptionFileLineFails)
{
    Write("long.cfg", "/C=1\n/I=" + std::string(5000, 'x') + "\n");
    Run({"over-long line",
         {"@long.cfg"},
         OPT_ERR_OPTION_FILE,
         [](const ProgramOptions &o, const ProcessSwitches &) { EXPECT_EQ(o.Comport, 1); },
         "\n### Line longer than 4095 characters in option file: long.cfg ###"});
}

// The help text is printed from the option table: each row's block must open with that
// row's own option line and be closed by the table's separator, not carry one of its own, and
// no name may appear twice (the second row could never be reached).
TEST(OptionTable, EveryOptionHasItsOwnHelpBlock)
{
    std::set<std::string> names;
    for (const OptionDescriptor &d : OptionTable()) {
        SCOPED_TRACE(d.name);
        EXPECT_TRUE(names.insert(d.name).second);
        ASSERT_GE(d.help.size(), 2u);
        std::string line = d.help.front();
        for (char &c : line)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(line.rfind(std::string("\n# ") + d.name + "=", 0), 0u) << d.help.front();
        EXPECT_EQ(std::string(d.help[1]).rfind("\n# ---", 0), 0u) << d.help[1];
        for (const char *l : d.help)
            EXPECT_EQ(std::string(l).find("____"), std::string::npos) << l;
    }
}

TEST(AutoLogFileName, FormatsLocalTime)
{
    // The documented name; with a port's tag, the millisecond and the tag.
    EXPECT_EQ(AutoLogFileName({2026, 12, 19, 4, 5, 6, 7}), "ZP4_261219_0405_06.log");
    EXPECT_EQ(AutoLogFileName({2026, 12, 19, 4, 5, 6, 7}, "COM5"), "ZP4_261219_0405_06_007_COM5.log");
    EXPECT_EQ(AutoLogFileName({2009, 1, 2, 23, 59, 58, 999}, "COM254"), "ZP4_090102_2359_58_999_COM254.log");
    // A device path gives its last part, made safe for a file name.
    EXPECT_EQ(
        AutoLogFileName({2026, 1, 1, 0, 0, 0, 0}, LogNameTag("/dev/serial/by-id/usb-FT232R_A1:B2-if00")),
        "ZP4_260101_0000_00_000_usb_FT232R_A1_B2_if00.log");
}

} // namespace
