#include "station.h"

#include "console_printer.h"
#include "error_codes.h"
#include "hexfile.h"
#include "json_lines.h"
#include "operator_stop.h"
#include "option_parser.h"
#include "platform_console.h"
#include "platform_sleep.h"
#include "platform_thread.h"
#include "serial_link.h"
#include "session_report.h"
#include "session_thread.h"
#include "tick.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace
{

constexpr int kWaitStepMs = 50;
constexpr int kRedrawSteps = 4;         // the status lines are drawn again every 200 ms
constexpr uint32_t kAfterStartMs = 100; // once the sessions have started
constexpr uint32_t kAfterWaitMs = 100;
constexpr uint32_t kLinePercentStep = 10; // a progress line per 10 % when not on a terminal

// One port of the station: its session's options, thread and what the console shows of it.
struct Port {
    std::string Label;
    ProgramOptions Options;
    ZpThread Thread;
    ConsolePrinter Flags{nullptr}; // ended, error code; prints nothing
    int StartError = 0;

    std::mutex Mutex; // the fields below, written by the session's thread
    std::string Phase = "WAIT";
    uint32_t Percent = 0;
    uint32_t LastLinePercent = 0;
    uint64_t BeginTick = 0;
    uint64_t EndTick = 0;
    uint64_t ProgramTick = 0; // first PROGRAM progress
    uint32_t BytesWritten = 0;
    std::string Result;
};

const char *PhaseOf(uint32_t event)
{
    switch (event) {
    case THREAD_BEGIN_EVENT:
        return "START";
    case BEGIN_DOWNLOAD_FLASHLOADER_PROGRSS_EVENT:
        return "DOWNLOAD";
    case BEGIN_ERASE_PROGRESS_EVENT:
        return "ERASE";
    case BEGIN_PROGRAMMING_PROGRSS_EVENT:
        return "PROGRAM";
    case BEGIN_CALC_CRC32_PROGRESS_EVENT:
        return "CRC";
    case BEGIN_READ_BACK_PROGRSS_EVENT:
        return "READ BACK";
    case THREAD_END_EVENT:
        return "END";
    default:
        return nullptr;
    }
}

bool IsProgress(uint32_t event)
{
    return event == PROGRAMMING_PROGRSS_EVENT || event == READ_BACK_PROGRSS_EVENT ||
           event == ERASE_SECTOR_PROGRESS_EVENT || event == CALC_CRC32_PROGRESS_EVENT;
}

// On a session's thread: what the port's status line and summary row show of the event.
void TrackStatus(Port &p, const ProgressRecord &r)
{
    std::lock_guard<std::mutex> hold(p.Mutex);
    const uint64_t now = TickMs();
    if (const char *phase = PhaseOf(r.event))
        p.Phase = phase;
    if (r.event == THREAD_BEGIN_EVENT)
        p.BeginTick = now;
    if (r.event == THREAD_END_EVENT)
        p.EndTick = now;
    if (IsProgress(r.event)) {
        p.Percent = r.p4;
        if (r.event == PROGRAMMING_PROGRSS_EVENT) {
            if (p.ProgramTick == 0)
                p.ProgramTick = now;
            p.BytesWritten = r.p3 - r.p1;
        }
    }
    if (r.event == ERROR_CODE_PROGRESS_EVENT)
        p.Result = ErrorCodeText(static_cast<int>(r.p1));
}

// What the console shows of a run, from the sessions' start to the time line.
class RunConsole
{
  public:
    virtual ~RunConsole() = default;
    // On a session's thread, once the port's status has the event.
    virtual void Event(Port &p, const ProgressRecord &r) = 0;
    // On the main thread while the sessions run (every 200 ms) and once after.
    virtual void Draw() {}
    virtual void StartFailed(const Port &p) = 0;
    // Every port's result, once the sessions have ended.
    virtual void Results(const std::vector<PortResult> &results, int exitCode) = 0;
    // The time line: the run's last console line.
    virtual void Time(uint64_t ms) = 0;
};

// "\nTime :3 Sec".
std::string TimeLine(uint64_t ms)
{
    char line[48];
    std::snprintf(line, sizeof line, "\nTime :%u Sec", static_cast<unsigned>(ms / 1000));
    return line;
}

// One port: the console of ZP4 as it always was, through the printer that also writes the
// time line. A session that did not start ends the run with its error's text alone.
class ClassicConsole : public RunConsole
{
  public:
    ClassicConsole(std::FILE *out, const Port &port) : out_(out), port_(port), printer_(out) {}

    void Event(Port &, const ProgressRecord &r) override { printer_(r); }
    void StartFailed(const Port &p) override
    {
        std::fprintf(out_, "\n%s", ErrorCodeText(p.StartError).c_str());
        std::fflush(out_);
    }
    void Results(const std::vector<PortResult> &, int) override {}
    void Time(uint64_t ms) override
    {
        if (port_.StartError == 0)
            printer_.Line(TimeLine(ms));
    }

  private:
    std::FILE *out_;
    const Port &port_;
    ConsolePrinter printer_;
};

// Several ports: event lines prefixed with the port, or (on a terminal) one status line per
// port rewritten in place; the boot lock's cost at the start and a summary table at the end.
class StationConsole : public RunConsole
{
  public:
    StationConsole(std::FILE *out, std::vector<std::unique_ptr<Port>> &ports, bool parallelBoot)
        : out_(out), ports_(ports), terminal_(StreamIsTerminal(out))
    {
        if (parallelBoot)
            return;
        std::fprintf(out_,
                     "\n### %zu ports share the boot lock: their target code downloads run one at a time "
                     "(about 2.3 s each, the other ports wait); /PARALLELBOOT=1 runs them side by side ###",
                     ports_.size());
        std::fflush(out_);
    }

    // Off a terminal, the event's line.
    void Event(Port &p, const ProgressRecord &r) override
    {
        if (terminal_)
            return;
        std::string line;
        {
            std::lock_guard<std::mutex> hold(p.Mutex);
            if (IsProgress(r.event)) {
                // Not every chunk: a line when the percent reaches the next step, and at 100.
                if (r.p4 < 100 && r.p4 < p.LastLinePercent + kLinePercentStep && p.LastLinePercent <= r.p4)
                    return;
                p.LastLinePercent = r.p4;
            }
            line = ConsoleText(r);
        }
        while (!line.empty() && (line.front() == '\n' || line.front() == '\r'))
            line.erase(0, 1);
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        if (line.empty())
            return;
        std::lock_guard<std::mutex> hold(mutex_);
        std::fprintf(out_, "\n%s: %s", p.Label.c_str(), line.c_str());
        std::fflush(out_);
    }

    // On a terminal: the status lines, drawn over the last ones.
    void Draw() override
    {
        if (!terminal_)
            return;
        std::string text;
        if (drawn_)
            text += "\x1b[" + std::to_string(ports_.size()) + "F"; // back to the first line
        else
            text += "\n";
        const uint64_t now = TickMs();
        for (const auto &port : ports_) {
            Port &p = *port;
            std::lock_guard<std::mutex> hold(p.Mutex);
            const uint64_t ms = (p.EndTick != 0 ? p.EndTick : now) - p.ProgramTick;
            const double rate =
                p.ProgramTick != 0 && ms > 0 ? p.BytesWritten / 1.024 / static_cast<double>(ms) : 0.0;
            char line[200];
            std::snprintf(line, sizeof line, "\r\x1b[2K%-10s %-9s %3u %%  %7.1f KiB/s  %s\n", p.Label.c_str(),
                          p.Phase.c_str(), p.Percent, rate, p.Result.empty() ? "..." : p.Result.c_str());
            text += line;
        }
        drawn_ = true;
        std::lock_guard<std::mutex> hold(mutex_);
        std::fputs(text.c_str(), out_);
        std::fflush(out_);
    }

    void StartFailed(const Port &p) override
    {
        std::fprintf(out_, "\n%s: %s", p.Label.c_str(), ErrorCodeText(p.StartError).c_str());
        std::fflush(out_);
    }

    void Results(const std::vector<PortResult> &results, int exitCode) override
    {
        size_t passed = 0;
        std::fprintf(out_, "\n\nPORT       CODE  SECONDS      BYTES  RESULT");
        for (const PortResult &r : results) {
            std::fprintf(out_, "\n%-10s %4d  %7.2f  %9u  %s", r.Port.c_str(), r.Code,
                         static_cast<double>(r.ElapsedMs) / 1000.0, r.BytesWritten,
                         ErrorCodeText(r.Code).c_str());
            if (!r.ReadBackFile.empty())
                std::fprintf(out_, "  -> %s", r.ReadBackFile.c_str());
            passed += r.Code == 0 ? 1 : 0;
        }
        std::fprintf(out_, "\nPASSED %zu  FAILED %zu  EXIT CODE %d", passed, results.size() - passed,
                     exitCode);
    }

    // The time line ends with its line feed, as every console line.
    void Time(uint64_t ms) override
    {
        std::fprintf(out_, "%s\n", TimeLine(ms).c_str());
        std::fflush(out_);
    }

  private:
    std::FILE *out_;
    std::vector<std::unique_ptr<Port>> &ports_;
    bool terminal_;
    bool drawn_ = false;
    std::mutex mutex_;
};

std::vector<std::unique_ptr<Port>> StationPorts(const ProgramOptions &options,
                                                const ProcessSwitches &switches, const LogTime *autoLogTime)
{
    std::vector<std::unique_ptr<Port>> ports;
    std::vector<std::string> labels;
    for (size_t i = 0; i < StationPortCount(switches); ++i) {
        std::unique_ptr<Port> p(new Port);
        p->Options = options;
        if (switches.ComportPaths.empty()) {
            p->Options.Comport = static_cast<int32_t>(switches.Comports[i]);
        } else {
            p->Options.Comport = 0;
            p->Options.ComportPath = switches.ComportPaths[i];
        }
        p->Label = SessionPortLabel(p->Options);
        labels.push_back(p->Label);
        ports.push_back(std::move(p));
    }
    // A station of one keeps the documented names (Zp4.log, the read-back file as given).
    if (ports.size() == 1)
        return ports;
    const std::vector<std::string> tags = StationFileTags(labels);
    for (size_t i = 0; i < ports.size(); ++i) {
        ProgramOptions &o = ports[i]->Options;
        // Distinct ids, so that the boot lock holds the other sessions while one downloads.
        o.SessionId = static_cast<uint32_t>(i + 1);
        // Each port its own log and read-back file, named alike.
        o.LogFileName = autoLogTime != nullptr ? AutoLogFileName(*autoLogTime, tags[i])
                                               : PortFileName(options.LogFileName, tags[i]);
        if (!o.ReadBackBinFileName.empty())
            o.ReadBackBinFileName = PortFileName(options.ReadBackBinFileName, tags[i]);
    }
    return ports;
}

// "run.jsonl", or "standard output" for /JSON=-.
std::string JsonName(const ProcessSwitches &switches)
{
    return switches.JsonFile == "-" ? "standard output" : switches.JsonFile;
}

// The HEX image, loaded once and shared read-only by the sessions. A file that does not load
// is left to every session, which then fails with the loader's error in its own log.
std::shared_ptr<const hexfile::HexImage> SharedImage(const ProgramOptions &options)
{
    if (options.IntelHexFileName.empty())
        return nullptr;
    auto loaded = std::make_shared<hexfile::HexImage>();
    if (hexfile::LoadHexImage(options.IntelHexFileName, *loaded) != 0)
        return nullptr;
    return loaded;
}

// Waits until every started session has ended, drawing the console meanwhile. False when the
// operator ended the wait while a session's result was still missing.
bool WaitForSessions(std::vector<std::unique_ptr<Port>> &ports, RunConsole &screen, OperatorStop &stop)
{
    const auto allEnded = [&] {
        for (const auto &p : ports) {
            if (p->StartError == 0 && !p->Flags.Ended())
                return false;
        }
        return true;
    };
    const auto allResults = [&] {
        for (const auto &p : ports) {
            if (p->StartError == 0 && !p->Flags.HasErrorCode())
                return false;
        }
        return true;
    };
    bool waitEnded = false;
    for (int step = 0; !allEnded() && !waitEnded; ++step) {
        if (step % kRedrawSteps == 0)
            screen.Draw();
        waitEnded = !stop.Wait(kWaitStepMs, allResults());
    }
    SleepMs(kAfterWaitMs);
    screen.Draw();
    return !waitEnded || allResults();
}

// Every port's result in the order of the list, once its session has ended.
std::vector<PortResult> PortResults(std::vector<std::unique_ptr<Port>> &ports)
{
    std::vector<PortResult> results;
    for (auto &p : ports) {
        PortResult r;
        r.Port = p->Label;
        r.Code = p->StartError != 0 ? p->StartError : p->Flags.ErrorCode();
        std::lock_guard<std::mutex> hold(p->Mutex);
        r.ElapsedMs = p->EndTick >= p->BeginTick ? p->EndTick - p->BeginTick : 0;
        r.BytesWritten = p->BytesWritten;
        r.ReadBackFile = p->Options.ReadBackBinFileName;
        results.push_back(r);
    }
    return results;
}

// Ends the JSON lines with their summary. JSON lines that did not all make it are an
// incomplete record: the run does not pass, and the line that says so is returned.
std::string EndJsonLines(JsonLines &lines, const std::vector<PortResult> &results, int &exitCode,
                         uint64_t elapsed, const ProcessSwitches &switches)
{
    if (lines.WriteError().empty())
        lines.Summary(results, exitCode, elapsed);
    lines.Close();
    if (lines.WriteError().empty())
        return "";
    if (exitCode == 0)
        exitCode = ZP4_ERR_REWRITE_LOG;
    return "Writing the JSON lines to " + JsonName(switches) + " failed: " + lines.WriteError() +
           "; the record is incomplete";
}

} // namespace

std::string PortFileName(const std::string &name, const std::string &tag)
{
    const size_t slash = name.find_last_of("/\\");
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot <= slash + 1) || dot == 0)
        return name + "_" + tag;
    return name.substr(0, dot) + "_" + tag + name.substr(dot);
}

std::vector<std::string> StationFileTags(const std::vector<std::string> &labels)
{
    std::vector<std::string> tags;
    for (const std::string &label : labels)
        tags.push_back(LogNameTag(label));
    std::vector<std::string> unique = tags;
    for (size_t i = 0; i < tags.size(); ++i) {
        if (std::count(tags.begin(), tags.end(), tags[i]) > 1)
            unique[i] = tags[i] + "_" + std::to_string(i + 1);
    }
    return unique;
}

size_t StationPortCount(const ProcessSwitches &switches)
{
    return switches.ComportPaths.empty() ? switches.Comports.size() : switches.ComportPaths.size();
}

std::vector<OutputFile> SessionOutputFiles(const ProgramOptions &options, const ProcessSwitches &switches,
                                           const LogTime *autoLogTime)
{
    std::vector<OutputFile> files;
    for (const auto &p : StationPorts(options, switches, autoLogTime)) {
        files.push_back({p->Options.LogFileName, "the log"});
        if (!p->Options.ReadBackBinFileName.empty())
            files.push_back({p->Options.ReadBackBinFileName, "the read-back file"});
    }
    return files;
}

// What the callbacks of the sessions' threads and the operator's stop refer to: it stays
// while a session that was left running may still call back.
struct Station::State {
    std::vector<std::unique_ptr<Port>> Ports;
    std::unique_ptr<RunConsole> Screen;
    std::unique_ptr<OperatorStop> Stop;
    bool LeftRunning = false;
};

Station::Station() : state_(new State) {}

Station::~Station() = default;

bool Station::SessionsLeftRunning() const
{
    return state_->LeftRunning;
}

int Station::Run(const ProgramOptions &options, const ProcessSwitches &switches, const LogTime *autoLogTime,
                 ConsoleKeys &keys, std::FILE *console, JsonLines *lines)
{
    const uint64_t start = TickMs();
    const std::shared_ptr<const hexfile::HexImage> image = SharedImage(options);
    state_->Ports = StationPorts(options, switches, autoLogTime);
    std::vector<std::unique_ptr<Port>> &ports = state_->Ports;
    if (ports.size() == 1)
        state_->Screen.reset(new ClassicConsole(console, *ports.front()));
    else
        state_->Screen.reset(new StationConsole(console, ports, options.ParallelBoot != 0));
    RunConsole &screen = *state_->Screen;
    for (auto &port : ports) {
        Port *p = port.get();
        RunConsole *scr = &screen;
        p->Options.SharedImage = image;
        p->Options.ProgressCallBackFunc = [p, lines, scr](const ProgressRecord &r) {
            TrackStatus(*p, r);
            scr->Event(*p, r);
            if (lines != nullptr)
                lines->Event(p->Label, r);
            p->Flags(r);
        };
    }
    state_->Stop.reset(new OperatorStop(keys, switches.KeyStop)); // before the sessions' threads start
    for (auto &p : ports) {
        p->StartError = StartSession(p->Options, p->Thread);
        if (p->StartError != 0)
            screen.StartFailed(*p);
    }
    SleepMs(kAfterStartMs);

    if (!WaitForSessions(ports, screen, *state_->Stop)) {
        // The operator ends the program mid-way, without waiting for the sessions.
        screen.Time(TickMs() - start);
        state_->LeftRunning = true;
        return ZP4_EXIT_TERMINATED_BY_USER;
    }
    for (auto &p : ports) {
        if (p->StartError == 0)
            p->Thread.Join();
    }
    const std::vector<PortResult> results = PortResults(ports);
    int exitCode = 0;
    for (const PortResult &r : results) {
        if (exitCode == 0)
            exitCode = r.Code;
    }
    const uint64_t elapsed = TickMs() - start;
    const std::string jsonFailure =
        lines != nullptr ? EndJsonLines(*lines, results, exitCode, elapsed, switches) : std::string();
    screen.Results(results, exitCode);
    if (!jsonFailure.empty()) {
        std::fprintf(console, "\n### %s ###", jsonFailure.c_str());
        if (!StreamsShareOneFile(console, stderr))
            std::fprintf(stderr, "### %s ###\n", jsonFailure.c_str());
    }
    if (lines != nullptr && lines->ReaderGone())
        std::fprintf(stderr,
                     "### The reader of the JSON lines closed its end: the lines stopped there ###\n");
    screen.Time(elapsed);
    return exitCode;
}
