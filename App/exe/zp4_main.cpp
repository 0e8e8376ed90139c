#include "zp4_main.h"

#include "console_steps.h"
#include "error_codes.h"
#include "json_lines.h"
#include "option_parser.h"
#include "platform_console.h"
#include "platform_file.h"
#include "platform_keys.h"
#include "platform_signals.h"
#include "serial_link.h"
#include "station.h"
#include "target_images.h"
#include "tick.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace
{

// "--help", "-h" or "/?" alone asks for the help, as no argument does.
bool IsHelpRequest(int argc, const char *const *argv)
{
    if (argc != 2)
        return false;
    const std::string arg = argv[1];
    return arg == "--help" || arg == "-h" || arg == "/?";
}

} // namespace

void PrintBanner()
{
    const BuildStamp b = Zp4BuildStamp();
    const char *const rule = "+----------------------------------------------------------------------------+";
    std::printf("\n%s", rule);
    // The title line has the width of the rule, the maker's name at its right end.
    const std::string title = "| ZP4.exe Flashloader tool";
    const std::string maker = "Tarnwick Labs |";
    const size_t width = std::strlen(rule);
    std::printf("\n%s%*s", title.c_str(), static_cast<int>(width - title.size()), maker.c_str());
    std::printf("\n%s\n", rule);
    std::printf(" Version %d.%02d", kZp4VersionMajor, kZp4VersionMinor);
    std::printf("\n Build %02d %02d-%02d %02d:%02d:%02d", b.year, b.month, b.day, b.hour, b.minute, b.second);
    std::printf("\n %s", kZp4NameText);
    std::printf("\n Target code: %s", TargetCodeSummary().c_str());
    std::printf("\n ");
    std::fflush(stdout);
}

std::string Zp4VersionLine()
{
    char line[96];
    std::snprintf(line, sizeof line, "ZP4 %d.%02d (T3947 %s; target code ", kZp4VersionMajor,
                  kZp4VersionMinor, ZP4_PACKAGE_VERSION);
    return line + TargetCodeSummary(false) + ")";
}

namespace
{

// /JSON=- as a dry run of the argument stage reads it or, when that run fails before it got
// there, as an argument of its own: standard output then carries the JSON lines alone, and
// the console (the argument stage's messages too) goes to standard error from its first byte.
bool JsonToStandardOutput(int argc, const char *const *argv)
{
    ProgramOptions options;
    ProcessSwitches switches;
    bool parsed = false;
    {
        StdoutDiscarded quiet;
        parsed = ParseArguments(argc, argv, options, switches) == 0;
    }
    TakeArgumentMessages(); // the dry run's, not the run's
    if (parsed)
        return switches.JsonFile == "-";
    for (int i = 1; i < argc; ++i) {
        std::string arg;
        for (const char *c = argv[i]; *c != '\0'; ++c) {
            if (!std::isspace(static_cast<unsigned char>(*c)))
                arg.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*c))));
        }
        if (arg == "/JSON=-")
            return true;
    }
    return false;
}

// How a run ends that started no session (argument stage, console steps): the last message
// line closed (before the cause is taken: that forgets the messages) and, with JSON lines,
// their RESULT with the cause and the SUMMARY.
int EndWithoutSession(JsonLines *lines, int code, const std::string &cause, uint64_t start)
{
    EndArgumentMessageLine();
    if (lines != nullptr) {
        lines->ArgumentStageResult(code, cause, TickMs() - start);
        lines->Close();
    }
    return code;
}

// An output (log, JSON lines, read-back) that is one of the inputs (HEX or verify file,
// option file) would destroy it before it is read: refused, whatever names they are given by.
bool OutputOnInput(const std::vector<OutputFile> &outputs, const ProgramOptions &options,
                   const ProcessSwitches &switches)
{
    std::vector<std::string> inputs = switches.OptionFiles;
    if (!options.IntelHexFileName.empty())
        inputs.insert(inputs.begin(), options.IntelHexFileName);
    for (const OutputFile &out : outputs) {
        for (const std::string &in : inputs) {
            if (SameFile(out.Name, in)) {
                ArgumentMessage("\n### " + out.Name + " (" + out.What + ") is the input file " + in +
                                ": refused, it would be overwritten ###");
                return true;
            }
        }
    }
    return false;
}

// A run needs a port and an input: 1002 or 1003 with the message and its cause, else 0.
int MissingPortOrInput(const ProgramOptions &options, bool oneOutput, std::string &cause)
{
    if (options.Comport == -1) {
        std::printf("\nOpen serial port error:");
        std::printf("\n  Comport setting: /c=<comport> is not defined!!\n");
        if (!oneOutput)
            std::fprintf(stderr, "Open serial port error: /C=<comport> is not defined\n");
        cause = "/C=<comport> is not defined";
        return ZP4_EXIT_NO_COMPORT;
    }
    if (options.IntelHexFileName.empty() && options.ReadBackBinFileName.empty()) {
        std::printf("\nInput file error:");
        std::printf("\n  Input file setting: /i=<filename> not defined!!\n");
        if (!oneOutput)
            std::fprintf(stderr, "Input file error: no /I=, /VERIFY=, /READ= or /DUMP= given\n");
        cause = "no /I=, /VERIFY=, /READ= or /DUMP= given";
        return ZP4_EXIT_NO_INPUT_FILE;
    }
    return 0;
}

// The local time to the millisecond. Called on the main thread alone, before any session
// runs to share localtime's buffer.
LogTime LocalLogTime()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const std::tm local = *std::localtime(&seconds);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return LogTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,       local.tm_hour,
                   local.tm_min,         local.tm_sec,     static_cast<int>(ms)};
}

// RTS boot control and the bus monitor, when asked for: 0, or their exit code with its cause.
int RunConsoleSteps(const ProgramOptions &options, const ProcessSwitches &switches, ConsoleKeys &keys,
                    std::string &cause)
{
    if (switches.RtsBootCtrl != 0) {
        const int code = RtsBootControl(options, switches.RtsBootCtrl, switches.RtsLevel, keys);
        if (code != 0) {
            cause = code == ZP4_EXIT_TERMINATED_BY_USER ? "RTS boot control: no key press can come"
                                                        : "RTS boot control could not open the COM port";
            return code;
        }
    }
    if (switches.BusMon != 0) {
        const int code = BusMonitor(options, keys);
        if (code != 0) {
            cause = code == ZP4_EXIT_TERMINATED_BY_USER ? "Stopped in the bus monitor"
                                                        : "The bus monitor could not open the COM port";
            return code;
        }
    }
    return 0;
}

// Sessions that did not end after a stop request: the program ends here and the sessions
// with it, mid-way and without waiting for their threads. The whole code goes out, as from
// every other exit: Windows keeps it, POSIX keeps its low 8 bits.
[[noreturn]] void EndWithSessionsRunning(ConsoleKeys &keys)
{
    std::fflush(nullptr);
    keys.RestoreTerminal();
    std::_Exit(ZP4_EXIT_TERMINATED_BY_USER);
}

} // namespace

int Zp4Main(int argc, const char *const *argv)
{
    IgnoreBrokenPipe();
    const uint64_t runStart = TickMs();
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::printf("%s\n", Zp4VersionLine().c_str());
        return 0;
    }
    const bool help = IsHelpRequest(argc, argv);
    std::unique_ptr<JsonLines> lines;
    if (argc >= 2 && !help && JsonToStandardOutput(argc, argv)) {
        std::FILE *data = SplitStdoutForData();
        if (data == nullptr) {
            std::fprintf(stderr, "\n### Can't write JSON lines to standard output ###\n");
            return ZP4_EXIT_ARGUMENT_ERROR;
        }
        lines.reset(new JsonLines(data, runStart));
    }
    PrintBanner();
    if (help) {
        // Asked for: the help is the answer, not an error.
        PrintHelp();
        std::printf("\n");
        return 0;
    }
    if (argc < 2) {
        PrintHelp();
        return ZP4_EXIT_NO_ARGUMENTS;
    }
    ProgramOptions options;
    ProcessSwitches switches;
    // Both on one terminal or file ("2>&1"): each line once.
    const bool oneOutput = StreamsShareOneFile(stdout, stderr);
    EchoArgumentMessages(oneOutput ? nullptr : stderr);
    if (ParseArguments(argc, argv, options, switches) != 0) {
        EndArgumentMessageLine();
        return EndWithoutSession(lines.get(), ZP4_EXIT_ARGUMENT_ERROR, TakeArgumentMessages(), runStart);
    }

    if (!switches.JsonFile.empty() && switches.JsonFile != "-") {
        if (OutputOnInput({{switches.JsonFile, "the JSON lines"}}, options, switches))
            return EndWithoutSession(nullptr, ZP4_EXIT_ARGUMENT_ERROR, "", runStart);
        std::string reason;
        bool refused = false;
        std::FILE *file = OpenOutputFile(switches.JsonFile, reason, refused);
        if (file == nullptr) {
            ArgumentMessage("\n### Can't create JSON file: " + switches.JsonFile + " ###");
            ArgumentMessage("\n### " + switches.JsonFile + ": " + reason + " ###");
            return EndWithoutSession(nullptr, ZP4_EXIT_ARGUMENT_ERROR, "", runStart);
        }
        lines.reset(new JsonLines(file, runStart));
    }
    std::string cause;
    if (const int code = MissingPortOrInput(options, oneOutput, cause))
        return EndWithoutSession(lines.get(), code, cause, runStart);
    LogTime autoLogTime{};
    bool autoNamed = false;
    if (switches.LogAutoNaming && !switches.LogFileNamed) {
        autoLogTime = LocalLogTime();
        // One port keeps the documented name unless a run of the same second has it.
        options.LogFileName = AutoLogFileName(autoLogTime);
        if (PathTaken(options.LogFileName))
            options.LogFileName = AutoLogFileName(autoLogTime, LogNameTag(SessionPortLabel(options)));
        autoNamed = true;
    }
    if (OutputOnInput(SessionOutputFiles(options, switches, autoNamed ? &autoLogTime : nullptr), options,
                      switches)) {
        EndArgumentMessageLine();
        return EndWithoutSession(lines.get(), ZP4_EXIT_ARGUMENT_ERROR, TakeArgumentMessages(), runStart);
    }

    ConsoleKeys keys;
    if (const int code = RunConsoleSteps(options, switches, keys, cause))
        return EndWithoutSession(lines.get(), code, cause, runStart);

    Station station;
    const int code =
        station.Run(options, switches, autoNamed ? &autoLogTime : nullptr, keys, stdout, lines.get());
    if (station.SessionsLeftRunning())
        EndWithSessionsRunning(keys);
    return code;
}
