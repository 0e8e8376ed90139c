#include "zp4_main.h"

#include "boot_lock.h"
#include "checksum.h"
#include "console_steps.h"
#include "error_codes.h"
#include "json_lines.h"
#include "option_parser.h"
#include "platform_console.h"
#include "platform_file.h"
#include "platform_keys.h"
#include "platform_lock.h"
#include "platform_signals.h"
#include "platform_sleep.h"
#include "runsession.h"
#include "serial_link.h"
#include "serial_port.h"
#include "session_report.h"
#include "session_stop.h"
#include "station.h"
#include "target_images.h"
#include "target_types.h"
#include "tick.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

namespace
{

constexpr uint32_t kSessionPortBaud = 9600;
constexpr uint32_t kOptionLockTimeoutMs = 10000;
constexpr uint32_t kAfterStartMs = 100;
constexpr int kWaitStepMs = 50;
constexpr uint32_t kAfterWaitMs = 100;
constexpr uint32_t kBeforeFreeMs = 2;
// A stopped session unwinds within its current step (the link fails at once); one that has
// not ended by then is left to the end of the program.
constexpr uint64_t kStopGraceMs = 10000;
constexpr int kEscapeKey = 27;

// Keeps the main thread's options untouched until a starting session has copied them.
ZpLock &OptionLock()
{
    static ZpLock lock;
    return lock;
}

// What the operator can check when the target stays silent.
void AddSilentTargetHint(SessionContext &s, int result)
{
    if (result == ZP4_ERR_NO_BOOT_MODE)
        s.ErrorDetail.push_back("The target did not answer: check its boot pins (UART boot mode), the wiring "
                                "(TX and RX, ground), its power, and that /C= names the port it is on");
    else if (result == ZP4_ERR_UNSUPPORTED_FREQUENCY)
        s.ErrorDetail.push_back(
            "No boot byte at any crystal's rate: check the boot pins, the wiring, the power "
            "and the port; /F=<MHz> gives the crystal and skips this detection");
}

// Opens the session's log without following a planted link; a link or a FIFO in its place is
// refused with a line that names it, and the session runs without its log. Any other failure
// (a folder of that name) leaves the session without a log silently, as ever.
void OpenLogFile(SessionContext &s)
{
    const std::string &name = s.Options.LogFileName;
    std::string reason;
    bool refused = false;
    s.LogFile = OpenOutputFile(name, reason, refused);
    if (s.LogFile == nullptr && refused)
        ReportErrorText(s, "### Log file %s refused (%s): the session runs without its log ###", name.c_str(),
                        reason.c_str());
}

// Which memory a programming run writes: /RAM=1 (and no /RAM) select the flash, every other
// value the RAM, whatever the help text of old said.
void LogProgrammedMemory(SessionContext &s)
{
    const ProgramOptions &o = s.Options;
    if (o.IntelHexFileName.empty() || (o.OptionalConfig.ResetMode & kVerifyOnlyBit) != 0)
        return;
    LogLine(s, o.FlashMemoryIsRAM ? "Programming the RAM (FlashMemoryIsRAM=1: /RAM= other than 1)"
                                  : "Programming the flash (FlashMemoryIsRAM=0)");
}

int RunOnPort(SessionContext &s)
{
    const ProgramOptions &o = s.Options;
    const TargetTypeRow *type = TargetTypeFacts(o.Target);
    if (type == nullptr)
        return ZP4_ERR_UNSUPPORTED_TARGET;
    if (type->Retired)
        return ZP4_ERR_TARGET_NOT_SUPPORTED;
    WaitForBootLock(o.SessionId);
    if (o.ComportPath.empty())
        LogLine(s, "OpenSIO(PortNumber=%d,Baudrate=%d)", static_cast<int>(o.Comport),
                static_cast<int>(kSessionPortBaud));
    else
        LogLine(s, "OpenSIO(PortName=%s,Baudrate=%d)", o.ComportPath.c_str(),
                static_cast<int>(kSessionPortBaud));
    if (SessionStopRequested())
        return ZP4_EXIT_TERMINATED_BY_USER;
    if (!OpenSIOPort(s, o, kSessionPortBaud)) {
        s.ErrorDetail.push_back(PortFailureLine(s.PortFailure, SessionPortLabel(o)));
        if (!s.PortFailure.Advice.empty())
            s.ErrorDetail.push_back(s.PortFailure.Advice);
        return ZP4_ERR_OPEN_PORT;
    }
    // Without the log on, the log stays the documented empty file, made only once the port
    // has opened: a run that never reaches a chip leaves a file of that name alone.
    if ((o.MailLogSetup & kLogOn) == 0)
        OpenLogFile(s);
    LogLine(s, "Port %s opened: %s", SessionPortLabel(o).c_str(),
            PortResolvedName(SessionPortDevice(o)).c_str());
    LogProgrammedMemory(s);
    int result = RunSession(s);
    if (SessionStopRequested())
        result = ZP4_EXIT_TERMINATED_BY_USER;
    AddSilentTargetHint(s, result);
    WaitForBootLock(o.SessionId);
    LogLine(s, "SIOClosed()");
    SIOClosed(s);
    return result;
}

void SessionThread(const ProgramOptions *shared)
{
    std::unique_ptr<SessionContext> s(new (std::nothrow) SessionContext);
    if (!s) {
        // Without a context there is no log; the callback still learns how the session ended.
        const ProgressCallBack callback = shared->ProgressCallBackFunc;
        const uint32_t id = shared->SessionId;
        OptionLock().Leave();
        if (callback) {
            ProgressRecord record;
            record.session = id;
            record.event = ERROR_CODE_PROGRESS_EVENT;
            record.p1 = ZP4_ERR_ALLOC_MEMORY;
            callback(record);
            record.event = THREAD_END_EVENT;
            record.p1 = 0;
            callback(record);
        }
        return;
    }
    s->Options = *shared;
    OptionLock().Leave();

    StartSessionLog(*s);
    if ((s->Options.MailLogSetup & kLogOn) != 0)
        OpenLogFile(*s); // the header is the first write
    WriteLogHeader(*s, TargetCodeSummary());
    ReportEvent(*s, THREAD_BEGIN_EVENT);
    for (const std::string &line : s->Options.ArgumentNotes)
        LogLine(*s, "%s", line.c_str());
    int result = RunOnPort(*s);
    if (result == ZP4_EXIT_TERMINATED_BY_USER)
        ReportErrorText(*s, "%s", SessionStopReason().c_str());
    // A log that lost lines is a record a line cannot rely on: the run does not pass.
    if (!s->LogWriteError.empty()) {
        s->ErrorDetail.push_back("Writing the log " + s->Options.LogFileName +
                                 " failed: " + s->LogWriteError);
        if (result == ZP4_SUCCESS)
            result = ZP4_ERR_REWRITE_LOG;
    }
    ReportErrorCode(*s, result);
    for (const std::string &line : s->ErrorDetail)
        ReportErrorText(*s, "%s", line.c_str());
    LogPrintf(*s, "\nAccumulated Erase Time = %u msec", s->AccEraseTimeMs);
    LogPrintf(*s, "\nAccumulated Write Time = %u msec", s->AccWriteTimeMs);
    LogPrintf(*s, "\nAccumulated Crc   Time = %u msec", s->AccCrcTimeMs);
    ReportEvent(*s, THREAD_END_EVENT);
    CloseSessionLog(*s);
    SleepMs(kBeforeFreeMs);
}

} // namespace

std::string ConsoleText(const ProgressRecord &r)
{
    if (const char *line = ProgressEventConsoleLine(r.event))
        return line;
    char text[128];
    switch (r.event) {
    case PROGRAMMING_PROGRSS_EVENT:
    case READ_BACK_PROGRSS_EVENT:
    case ERASE_SECTOR_PROGRESS_EVENT:
    case CALC_CRC32_PROGRESS_EVENT:
        std::snprintf(text, sizeof text, "\rPROGRESS : %08lX,%08lX,%08lX (%03d)",
                      static_cast<unsigned long>(r.p1), static_cast<unsigned long>(r.p2),
                      static_cast<unsigned long>(r.p3), static_cast<int>(r.p4));
        return text;
    case CRC32_RESULT_PROGRESS_EVENT:
        std::snprintf(text, sizeof text, "\rCRC32 RESULT TgCrc32=%08lX FileCrc32=%08lX",
                      static_cast<unsigned long>(r.p1), static_cast<unsigned long>(r.p2));
        return text;
    case TEXT_STRING_PROGRESS_EVENT:
        return std::string("\n") + (r.Text ? r.Text : "");
    case ERROR_CODE_PROGRESS_EVENT:
        return "\nERROR CODE : " + ErrorCodeText(static_cast<int>(r.p1));
    default:
        return "";
    }
}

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

bool IsProgressRecord(uint32_t event)
{
    return event == PROGRAMMING_PROGRSS_EVENT || event == READ_BACK_PROGRSS_EVENT ||
           event == ERASE_SECTOR_PROGRESS_EVENT || event == CALC_CRC32_PROGRESS_EVENT;
}

// "key 'x'", "key Escape", "key 0x03".
std::string KeyName(int key)
{
    char text[32];
    if (key == kEscapeKey)
        return "key Escape";
    if (key == ' ')
        return "key Space";
    if (key > ' ' && key < 0x7F)
        std::snprintf(text, sizeof text, "key '%c'", key);
    else
        std::snprintf(text, sizeof text, "key 0x%02X", key & 0xFF);
    return text;
}

} // namespace

ConsoleLines::ConsoleLines(std::FILE *out, bool terminal) : out_(out), terminal_(terminal) {}

void ConsoleLines::Write(const std::string &text, bool progress)
{
    if (text.empty() || out_ == nullptr)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::string line = text;
    const char lead = line[0];
    if (lead == '\n' || lead == '\r') {
        line.erase(0, 1);
        if (lead == '\r' && terminal_)
            std::fputc('\r', out_); // back to the start of the line it updates
        else if (!atLineStart_)
            std::fputc('\n', out_);
    }
    std::fputs(line.c_str(), out_);
    // On a terminal a progress record stays open for the next one to overwrite; every other
    // line, and each record written elsewhere, ends with its line feed.
    bool ends = !line.empty() && line.back() == '\n';
    if (!ends && !(progress && terminal_)) {
        std::fputc('\n', out_);
        ends = true;
    }
    atLineStart_ = ends;
    std::fflush(out_);
}

ConsolePrinter::ConsolePrinter(std::FILE *out) : ConsolePrinter(out, out != nullptr && StreamIsTerminal(out))
{
}

ConsolePrinter::ConsolePrinter(std::FILE *out, bool terminal)
    : lines_(out, terminal), out_(out), echoErrors_(out != nullptr && !StreamsShareOneFile(out, stderr))
{
}

void ConsolePrinter::operator()(const ProgressRecord &r)
{
    const std::string text = ConsoleText(r);
    lines_.Write(text, IsProgressRecord(r.event));
    // Scripts read the result from standard output and the exit code; an operator also
    // finds what went wrong on standard error.
    const bool failed = r.event == ERROR_CODE_PROGRESS_EVENT && r.p1 != ZP4_SUCCESS;
    if (echoErrors_ && (failed || (r.event == TEXT_STRING_PROGRESS_EVENT && r.ErrorText))) {
        std::fprintf(stderr, "%s\n", text.c_str() + 1);
        std::fflush(stderr);
    }
    switch (r.event) {
    case ERROR_CODE_PROGRESS_EVENT:
        errorCode_ = static_cast<int>(r.p1);
        hasErrorCode_ = true;
        break;
    case THREAD_BEGIN_EVENT:
        running_ = true;
        break;
    case THREAD_END_EVENT:
        running_ = false;
        ended_ = true;
        break;
    default:
        break;
    }
}

void ConsolePrinter::Line(const std::string &text)
{
    lines_.Write(text, false);
}

OperatorStop::OperatorStop(ConsoleKeys &keys, bool keyStop) : keys_(keys), keyStop_(keyStop) {}

bool OperatorStop::Wait(int stepMs, bool resultKnown)
{
    const int sig = signals_.Take();
    if (sig != 0 && stopAt_ != 0)
        return false; // a second signal: the operator does not wait any longer
    if (sig != 0) {
        RequestSessionStop(sig == SIGINT ? "Terminated by user (SIGINT)"
                                         : std::string("Terminated by signal ") + StopSignalName(sig));
        stopAt_ = TickMs();
        return true;
    }
    if (stopAt_ != 0 && TickMs() - stopAt_ > kStopGraceMs)
        return false;
    if (!keys_.KeyHit(stepMs))
        return true;
    const int key = keys_.ReadKey();
    if (!keyStop_)
        return true;
    if (resultKnown)
        return false; // the sessions have their results: the key only ends the wait, as ever
    if (stopAt_ == 0) {
        RequestSessionStop("Terminated by user: " + KeyName(key) + " pressed");
        stopAt_ = TickMs();
    }
    return true;
}

int StartSession(const ProgramOptions &options, ZpThread &thread, bool pauseAfterStart)
{
    checksum::crc32_init_table();
    if (!OptionLock().TryEnterFor(kOptionLockTimeoutMs))
        return ZP4_ERR_OPTION_MUTEX_TIMEOUT;
    const ProgramOptions *shared = &options;
    if (!thread.Start([shared] { SessionThread(shared); })) {
        OptionLock().Leave();
        return ZP4_ERR_CREATE_THREAD;
    }
    if (pauseAfterStart)
        SleepMs(kAfterStartMs);
    return 0;
}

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
    if (options.Comport == -1) {
        std::printf("\nOpen serial port error:");
        std::printf("\n  Comport setting: /c=<comport> is not defined!!\n");
        if (!oneOutput)
            std::fprintf(stderr, "Open serial port error: /C=<comport> is not defined\n");
        return EndWithoutSession(lines.get(), ZP4_EXIT_NO_COMPORT, "/C=<comport> is not defined", runStart);
    }
    if (options.IntelHexFileName.empty() && options.ReadBackBinFileName.empty()) {
        std::printf("\nInput file error:");
        std::printf("\n  Input file setting: /i=<filename> not defined!!\n");
        if (!oneOutput)
            std::fprintf(stderr, "Input file error: no /I=, /VERIFY=, /READ= or /DUMP= given\n");
        return EndWithoutSession(lines.get(), ZP4_EXIT_NO_INPUT_FILE,
                                 "no /I=, /VERIFY=, /READ= or /DUMP= given", runStart);
    }
    LogTime autoLogTime{};
    bool autoNamed = false;
    if (switches.LogAutoNaming && !switches.LogFileNamed) {
        // Still on the main thread alone: no session runs yet to share localtime's buffer.
        const auto now = std::chrono::system_clock::now();
        const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
        const std::tm local = *std::localtime(&seconds);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
        autoLogTime = LogTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,       local.tm_hour,
                              local.tm_min,         local.tm_sec,     static_cast<int>(ms)};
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
    if (switches.RtsBootCtrl != 0) {
        const int code = RtsBootControl(options, switches.RtsBootCtrl, switches.RtsLevel, keys);
        if (code != 0)
            return EndWithoutSession(lines.get(), code,
                                     code == ZP4_EXIT_TERMINATED_BY_USER
                                         ? "RTS boot control: no key press can come"
                                         : "RTS boot control could not open the COM port",
                                     runStart);
    }
    if (switches.BusMon != 0) {
        const int code = BusMonitor(options, keys);
        if (code != 0)
            return EndWithoutSession(lines.get(), code,
                                     code == ZP4_EXIT_TERMINATED_BY_USER
                                         ? "Stopped in the bus monitor"
                                         : "The bus monitor could not open the COM port",
                                     runStart);
    }

    if (StationPortCount(switches) > 1 || lines)
        return RunStation(options, switches, autoNamed ? &autoLogTime : nullptr, keys, stdout, lines.get());

    auto printer = std::make_shared<ConsolePrinter>();
    options.ProgressCallBackFunc = [printer](const ProgressRecord &r) { (*printer)(r); };
    const uint64_t start = TickMs();
    OperatorStop stop(keys, switches.KeyStop);
    ZpThread session;
    const int startError = StartSession(options, session);
    if (startError != 0) {
        std::printf("\n%s", ErrorCodeText(startError).c_str());
        return startError;
    }
    while (!printer->Ended() && stop.Wait(kWaitStepMs, printer->HasErrorCode())) {
    }
    SleepMs(kAfterWaitMs);
    char elapsed[48];
    std::snprintf(elapsed, sizeof elapsed, "\nTime :%u Sec",
                  static_cast<unsigned>((TickMs() - start) / 1000));
    printer->Line(elapsed);
    if (!printer->Ended() && !printer->HasErrorCode()) {
        // The session did not end after a stop request: the program ends here and the session
        // with it, mid-way and without waiting for its thread. The whole code goes out, as
        // from every other exit: Windows keeps it, POSIX keeps its low 8 bits.
        std::fflush(nullptr);
        keys.RestoreTerminal();
        std::_Exit(ZP4_EXIT_TERMINATED_BY_USER);
    }
    session.Join();
    return printer->ErrorCode();
}
