#include "session_thread.h"

#include "boot_lock.h"
#include "checksum.h"
#include "error_codes.h"
#include "platform_file.h"
#include "platform_lock.h"
#include "platform_sleep.h"
#include "runsession.h"
#include "serial_link.h"
#include "serial_port.h"
#include "session_report.h"
#include "session_stop.h"
#include "target_images.h"
#include "target_types.h"

#include <memory>
#include <new>
#include <string>

namespace
{

constexpr uint32_t kSessionPortBaud = 9600;
constexpr uint32_t kOptionLockTimeoutMs = 10000;
constexpr uint32_t kBeforeFreeMs = 2;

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

int StartSession(const ProgramOptions &options, ZpThread &thread)
{
    checksum::crc32_init_table();
    if (!OptionLock().TryEnterFor(kOptionLockTimeoutMs))
        return ZP4_ERR_OPTION_MUTEX_TIMEOUT;
    const ProgramOptions *shared = &options;
    if (!thread.Start([shared] { SessionThread(shared); })) {
        OptionLock().Leave();
        return ZP4_ERR_CREATE_THREAD;
    }
    return 0;
}
