// The files the sessions of a run write, one port against several: one port keeps the names
// it always had, several ports name each file after its port.
#include "option_parser.h"
#include "station.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// The port goes in front of the last dot of the path's last part, unless that dot is the part's
// first character; without such a dot it is appended. So run.old.log splits at .log, while
// out.d/back has its only dot in the folder and becomes out.d/back_COM3.
TEST(PortFileName, ThePortGoesBeforeTheExtension)
{
    const struct {
        const char *name;
        const char *expected;
    } cases[] = {
        {"Zp4.log", "Zp4_COM3.log"},
        {"out/back.bin", "out/back_COM3.bin"},
        {"run.old.log", "run.old_COM3.log"}, // only the last extension
        {"noext", "noext_COM3"},
        // A dot in a folder's name or a leading dot is no extension.
        {"out.d/back", "out.d/back_COM3"},
        {".hidden", ".hidden_COM3"},
        {"out/.hidden", "out/.hidden_COM3"},
        {"out\\back.bin", "out\\back_COM3.bin"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(PortFileName(c.name, "COM3"), c.expected) << c.name;
}

TEST(SessionOutputFiles, OnePortKeepsItsNamesSeveralPortsNameTheirs)
{
    // 2026-12-19 15:04:05.006, which the auto-named row expects as 261219_1504_05_006: a two-digit
    // year, hour and minute together, the millisecond padded to three digits.
    const LogTime stamp{2026, 12, 19, 15, 4, 5, 6};
    const struct {
        const char *what;
        std::vector<std::string> args; // without the program name
        // Null in every row but the /DEBUG=2 one, where the log names are built from this time
        // instead of Zp4.log.
        const LogTime *autoLogTime;
        std::vector<std::string> files; // log, read-back file, per port in the order of /C=
    } cases[] = {
        {"one port: the documented log", {"/C=3"}, nullptr, {"Zp4.log"}},
        {"several ports: a log each", {"/C=3,4"}, nullptr, {"Zp4_COM3.log", "Zp4_COM4.log"}},
        {"one port: /LOG= as given", {"/C=3", "/LOG=run.log"}, nullptr, {"run.log"}},
        {"several ports: /LOG= with the port",
         {"/C=3-4", "/LOG=run.log"},
         nullptr,
         {"run_COM3.log", "run_COM4.log"}},
        {"one port: the dump file as documented", {"/C=3", "/DUMP=1"}, nullptr, {"Zp4.log", "Dump.bin"}},
        {"several ports: a dump file each",
         {"/C=3,4", "/DUMP=1"},
         nullptr,
         {"Zp4_COM3.log", "Dump_COM3.bin", "Zp4_COM4.log", "Dump_COM4.bin"}},
        {"one port: /READ= as given",
         {"/C=5", "/READ=(out/back.bin,0,100)"},
         nullptr,
         {"Zp4.log", "out/back.bin"}},
        {"several ports: /READ= with the port",
         {"/C=5,6", "/READ=(out/back.bin,0,100)"},
         nullptr,
         {"Zp4_COM5.log", "out/back_COM5.bin", "Zp4_COM6.log", "out/back_COM6.bin"}},
        {"several ports: auto-named logs with the millisecond and the port",
         {"/C=3,4", "/DEBUG=2"},
         &stamp,
         {"ZP4_261219_1504_05_006_COM3.log", "ZP4_261219_1504_05_006_COM4.log"}},
        {"device paths: the path's last part",
         {"/C=/dev/ttyUSB0,/dev/ttyACM1"},
         nullptr,
         {"Zp4_ttyUSB0.log", "Zp4_ttyACM1.log"}},
        {"ports whose paths end alike: their place in the list",
         {"/C=/run/a/COM5,/run/b/COM5,/run/COM6"},
         nullptr,
         {"Zp4_COM5_1.log", "Zp4_COM5_2.log", "Zp4_COM6.log"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Holds only pointers into c.args, which outlives the parse. No null pointer ends the
        // array, so the parser has to go by the count it is given.
        std::vector<const char *> argv{"ZP4"};
        for (const std::string &a : c.args)
            argv.push_back(a.c_str());
        // Fresh objects for each row, so the switches of one row can't carry over into the next.
        ProgramOptions options;
        ProcessSwitches switches;
        ::testing::internal::CaptureStdout();
        const int failure =
            ParseArguments(static_cast<int>(argv.size()), argv.data(), options, switches, true);
        // The capture has to end before the assertion below, which leaves the test on a failure
        // and would otherwise keep stdout redirected.
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(failure, 0) << out;
        std::vector<std::string> names;
        for (const OutputFile &f : SessionOutputFiles(options, switches, c.autoLogTime))
            names.push_back(f.Name);
        // Comparing whole vectors also checks the number and the order of the files: both files of
        // the first port come before those of the second.
        EXPECT_EQ(names, c.files);
    }
}

} // namespace
