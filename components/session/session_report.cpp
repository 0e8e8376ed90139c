/*
 * Turns what a session does into progress callbacks and log text. The report functions fill a
 * ProgressRecord, hand it to Deliver for the callback and then write their line with LogLine; its
 * pieces end in WritePiece, which decides between log file, console, both or neither. Log file,
 * ticks and the first write error live in the SessionRecord, so StartSessionLog has to set the
 * ticks before the time prefixes mean anything, and after CloseSessionLog only the console still
 * gets text. A table generated from the event list supplies the event names and console lines.
 */
#include "session_report.h"

#include "error_codes.h"
#include "target_types.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

const char *const kZp4NameText = "ZP4 FlashLoader - Tarnwick Labs";

namespace
{

// Both limits leave out the terminating zero; the buffers are one character larger.
constexpr size_t kLogPieceChars = 511;
constexpr size_t kReportTextChars = 1023;

struct EventRow {
    uint32_t number;
    const char *name;
    const char *console;
};

// Expands the same list as the ProgressEvent enum, so number, name and console line of an event
// cannot drift apart. #name turns the enumerator into the text that the log prints.
constexpr EventRow kEventRows[] = {
#define ZP4_EVENT_ROW(name, number, console) {number, #name, console},
    ZP4_PROGRESS_EVENTS(ZP4_EVENT_ROW)
#undef ZP4_EVENT_ROW
};

// The rows are looked up by number, so the list must count up from 0 without a gap.
constexpr bool RowsCountUp()
{
    uint32_t expected = 0;
    for (const EventRow &row : kEventRows) {
        if (row.number != expected++)
            return false;
    }
    // Also ties the row count to kLastProgressEvent, the bound of the table lookups: the last
    // event is 25, so 26 rows are required. An event added at the end without moving that constant
    // stops the build.
    return expected == kLastProgressEvent + 1;
}
static_assert(RowsCountUp(), "progress events must be numbered 0, 1, 2, ... in their list");

bool LogToFile(const SessionRecord &s)
{
    return (s.Options.MailLogSetup & kLogOn) && s.LogFile != nullptr;
}

// The first failure only: a full disk fails every write after it.
void KeepLogWriteError(SessionRecord &s)
{
    // Callers set errno to 0 before their file calls, so a nonzero value here belongs to the
    // failed call and not to something older. The fallback text keeps the field from staying
    // empty, which would read as no failure.
    if (s.LogWriteError.empty())
        s.LogWriteError = errno != 0 ? std::strerror(errno) : "write error";
}

void WritePiece(SessionRecord &s, const char *fmt, va_list args)
{
    const bool toFile = LogToFile(s);
    const bool toScreen = s.Options.ScreenLogOn != 0;
    // Nothing is formatted when no output wants the piece, which keeps disabled logging cheap.
    if (!toFile && !toScreen)
        return;
    char piece[kLogPieceChars + 1];
    const int n = std::vsnprintf(piece, sizeof piece, fmt, args);
    if (n < 0)
        return;
    // vsnprintf returns the length the full text would have had, not what it stored. A
    // 600-character text returns 600 while the buffer holds 511, so the length is capped before it
    // is used for writing.
    const size_t len = static_cast<size_t>(n) < kLogPieceChars ? static_cast<size_t>(n) : kLogPieceChars;
    if (toFile) {
        errno = 0;
        bool written = std::fwrite(piece, 1, len, s.LogFile) == len;
        // A line feed forces the buffered text out. The flush stands before "&& written" so that
        // it runs even after a short write, and either failure counts.
        if (std::memchr(piece, '\n', len) != nullptr)
            written = std::fflush(s.LogFile) == 0 && written;
        if (!written)
            KeepLogWriteError(s);
    }
    // Log lines begin with their line feed instead of ending in one, so without the flush a
    // line-buffered console would hold back the newest text. Console write failures are not
    // recorded.
    if (toScreen) {
        std::fwrite(piece, 1, len, stdout);
        std::fflush(stdout);
    }
}

// Stamps the session onto the record and runs the callback synchronously. The record and any text
// it points to are locals of the reporting function, so a callback must copy what it wants to
// keep.
void Deliver(SessionRecord &s, ProgressRecord &record)
{
    record.session = s.Options.SessionId;
    record.Session = &s;
    if (s.Options.ProgressCallBackFunc)
        s.Options.ProgressCallBackFunc(record);
}

// Matches the argument type to the %08lX formats, since uint32_t is not unsigned long on common
// platforms.
unsigned long Hex32(uint32_t v)
{
    return static_cast<unsigned long>(v);
}

} // namespace

const char *ProgressEventName(uint32_t event)
{
    // The event number is the table index, which the static_assert on the row order makes valid.
    return event <= kLastProgressEvent ? kEventRows[event].name : "UNKNOWN_EVENT";
}

const char *ProgressEventConsoleLine(uint32_t event)
{
    return event <= kLastProgressEvent ? kEventRows[event].console : nullptr;
}

uint32_t ProgressPercent(uint32_t start, uint32_t size, uint32_t current)
{
    // With start 0x1000, size 0x4000 and current 0x2000 the result is 0x1000 * 100 / 0x4000 = 25.
    // The caller must keep current at or above start, because the unsigned difference would wrap
    // to a huge value.
    if (size == 0)
        return 0;
    // 64 bits: images above 42 MiB would overflow (current - start) * 100 in 32 bits.
    return static_cast<uint32_t>(static_cast<uint64_t>(current - start) * 100u / size);
}

bool LogWanted(const SessionRecord &s)
{
    // Must stay the same condition as the early return in WritePiece, or callers would skip
    // building text that would have been written.
    return LogToFile(s) || s.Options.ScreenLogOn != 0;
}

void LogPrintf(SessionRecord &s, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    WritePiece(s, fmt, args);
    va_end(args);
}

void LogTimePrefix(SessionRecord &s, bool makeLast)
{
    // The clock is read once, so the printed times and the stored tick agree. With start 1000,
    // last 1500 and now 1750 the prefix is "[000750 (00250)] ".
    const uint64_t now = s.Clock->NowMs();
    LogPrintf(s, "[%06u (%05u)] ", static_cast<unsigned>(now - s.LogStartTick),
              static_cast<unsigned>(now - s.LogLastTick));
    if (makeLast)
        s.LogLastTick = now;
}

void LogLine(SessionRecord &s, const char *fmt, ...)
{
    LogPrintf(s, "\n");
    LogTimePrefix(s);
    va_list args;
    va_start(args, fmt);
    WritePiece(s, fmt, args);
    va_end(args);
    errno = 0;
    // WritePiece flushes only pieces with a line feed, and here that is normally just the first
    // one. This flush brings the prefix and the text to the file as well.
    if (s.LogFile != nullptr && std::fflush(s.LogFile) != 0)
        KeepLogWriteError(s);
}

void ReportEvent(SessionRecord &s, uint32_t event)
{
    ProgressRecord record;
    record.event = event;
    Deliver(s, record);
    LogLine(s, "(SessionId=%08lX ProgressMessage Event=%s)", Hex32(s.Options.SessionId),
            ProgressEventName(event));
}

void ReportProgress(SessionRecord &s, uint32_t event, uint32_t start, uint32_t size, uint32_t current)
{
    ProgressRecord record;
    record.event = event;
    record.p1 = start;
    record.p2 = size;
    record.p3 = current;
    record.p4 = ProgressPercent(start, size, current);
    Deliver(s, record);
    LogLine(s,
            "(SessionId=%08lX ProgressMessage Event=%s, Start=%08lX, Size=%08lX, Current=%08lX, Percent=%d",
            Hex32(s.Options.SessionId), ProgressEventName(event), Hex32(start), Hex32(size), Hex32(current),
            static_cast<int>(record.p4));
}

namespace
{

// The callback can receive up to 1023 characters, but the log line is one piece of at most 511.
// Its lead-in takes 47 of them, so the log shows no more than 464 characters of the text. The
// error flag reaches only the callback; the log line is the same either way.
void DeliverText(SessionRecord &s, bool errorText, const char *fmt, va_list args)
{
    char text[kReportTextChars + 1];
    std::vsnprintf(text, sizeof text, fmt, args);
    ProgressRecord record;
    record.event = TEXT_STRING_PROGRESS_EVENT;
    record.Text = text;
    record.ErrorText = errorText;
    Deliver(s, record);
    LogLine(s, "(SessionId=%08lX TEXT_STRING_PROGRESS_EVENT=%s)", Hex32(s.Options.SessionId), text);
}

} // namespace

void ReportText(SessionRecord &s, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    DeliverText(s, false, fmt, args);
    va_end(args);
}

void ReportErrorText(SessionRecord &s, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    DeliverText(s, true, fmt, args);
    va_end(args);
}

void ReportErrorCode(SessionRecord &s, int errorCode)
{
    ProgressRecord record;
    record.event = ERROR_CODE_PROGRESS_EVENT;
    // A negative code keeps its bit pattern: -1 is delivered and logged as FFFFFFFF.
    record.p1 = static_cast<uint32_t>(errorCode);
    Deliver(s, record);
    LogLine(s, "(SessionId=%08lX ProgressMessage Event=%s, ErrorCode=%08lX)", Hex32(s.Options.SessionId),
            ProgressEventName(ERROR_CODE_PROGRESS_EVENT), Hex32(record.p1));
}

void ReportCrc32Result(SessionRecord &s, uint32_t targetCrc, uint32_t fileCrc)
{
    ProgressRecord record;
    record.event = CRC32_RESULT_PROGRESS_EVENT;
    record.p1 = targetCrc;
    record.p2 = fileCrc;
    Deliver(s, record);
    LogLine(s, "(SessionId=%08lX ProgressMessage Event=%s, TargetCrc=%08lX FileCrc=%08lX)",
            Hex32(s.Options.SessionId), ProgressEventName(CRC32_RESULT_PROGRESS_EVENT), Hex32(targetCrc),
            Hex32(fileCrc));
}

void StartSessionLog(SessionRecord &s)
{
    // Both ticks start equal, so the first time-stamped line shows the same value twice.
    s.LogStartTick = s.LogLastTick = s.Clock->NowMs();
    s.AccEraseTimeMs = s.AccWriteTimeMs = s.AccCrcTimeMs = 0;
}

void CloseSessionLog(SessionRecord &s)
{
    if (s.LogFile == nullptr)
        return;
    errno = 0;
    // fclose writes out what is still buffered, so a full disk may show up only here. The handle
    // is cleared even on failure, because the stream may not be used after fclose; a second call
    // then returns at once.
    if (std::fclose(s.LogFile) != 0)
        KeepLogWriteError(s);
    s.LogFile = nullptr;
}

BuildStamp Zp4BuildStamp()
{
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char *date = __DATE__; // "Mmm dd yyyy"
    const char *time = __TIME__; // "hh:mm:ss"
    BuildStamp b{};
    // Each month name takes three letters, so name m starts at 3 * m: "Mar" is found at offset 6
    // with m = 2, giving month 3.
    for (int m = 0; m < 12; ++m) {
        if (std::strncmp(date, kMonths + 3 * m, 3) == 0)
            b.month = m + 1;
    }
    // Skips the month and its blank. %d also skips the extra blank that __DATE__ puts before a
    // one-digit day.
    std::sscanf(date + 4, "%d %d", &b.day, &b.year);
    std::sscanf(time, "%d:%d:%d", &b.hour, &b.minute, &b.second);
    // The header prints the year with two digits.
    b.year %= 100;
    return b;
}

void WriteLogHeader(SessionRecord &s, const std::string &targetCode)
{
    // The header is written as plain pieces without time prefixes, so it leaves LogLastTick alone.
    const ProgramOptions &o = s.Options;
    const BuildStamp b = Zp4BuildStamp();
    LogPrintf(s, "\n===============================================================");
    LogPrintf(s, "\n ZP4 Flashloader Log file                                      ");
    LogPrintf(s, "\n---------------------------------------------------------------");
    LogPrintf(s, "\n Name.....................: %s", kZp4NameText);
    LogPrintf(s, "\n CapabilityVersion........: %u", kCapabilityVersion);
    LogPrintf(s, "\n Version..................: %d.%d", kZp4VersionMajor, kZp4VersionMinor);
    LogPrintf(s, "\n FlashLoader Project Id...: %u", static_cast<unsigned>(kFlashLoaderProjectId));
    LogPrintf(s, "\n Build....................: %02d %02d/%02d %02d:%02d:%02d", b.year, b.month, b.day,
              b.hour, b.minute, b.second);
    if (!targetCode.empty())
        LogPrintf(s, "\n TargetCode...............: %s", targetCode.c_str());
    LogPrintf(s, "\n---------------------------------------------------------------");
    LogPrintf(s, "\n SessionId................: %u     ", o.SessionId);
    LogPrintf(s, "\n Comport..................: %u     ", static_cast<unsigned>(o.Comport));
    LogPrintf(s, "\n Baudrate.................: %u     ", o.Baudrate);
    LogPrintf(s, "\n IntelHexFileName.........: %s     ", o.IntelHexFileName.c_str());
    // Start and size come from the run's findings, not its options, and show 0 until the
    // programming step has stored them.
    LogPrintf(s, "\n HexFileStartAddress......: 0x%08lX", Hex32(s.Found.HexFileStartAddress));
    LogPrintf(s, "\n HexFileSize..............: 0x%08lX", Hex32(s.Found.HexFileSize));
    LogPrintf(s, "\n StartAddressIsHardCoded..: %d     ", static_cast<int>(o.StartAddressIsHardCoded));
    LogPrintf(s, "\n HardCodedStartAddress....: 0x%08lX", Hex32(o.HardCodedStartAddress));
    LogPrintf(s, "\n OnlyProgramInUseRegions..: %d %s", static_cast<int>(o.OnlyProgramInUseRegions),
              EraseMethodName(o.OnlyProgramInUseRegions));
    LogPrintf(s, "\n DontChangeInfoBlocks.....: %d     ", static_cast<int>(o.DontChangeInfoBlocks));
    if (!o.ReadBackBinFileName.empty()) {
        LogPrintf(s, "\n ReadBackBinFileName......: %s     ", o.ReadBackBinFileName.c_str());
        LogPrintf(s, "\n ReadBackStartAddress.....: 0x%08lX", Hex32(o.ReadBackStartAddress));
        LogPrintf(s, "\n ReadBackSize.............: 0x%08lX", Hex32(o.ReadBackSize));
    }
    if (const char *name = TargetTypeName(o.Target))
        LogPrintf(s, "\n Target...................: %s     ", name);
    else
        LogPrintf(s, "\n Target...................: %u (## UNKNOWN TARGET TYPE! ##)", o.Target);
    LogPrintf(s, "\n TargetFreq...............: %s", TargetFreqName(o.TargetFreq));
    LogPrintf(s, "\n ProgressCallBackFunc.....:    ");
    LogPrintf(s, "\n LogFileName..............: %s ", o.LogFileName.c_str());
    LogPrintf(s, "\n MailLogSetup.............: %08X %s%s", o.MailLogSetup,
              (o.MailLogSetup & kLogOn) ? "(LogOn) " : "",
              (o.MailLogSetup & kDontLogLargeData) ? "(DontLogLargeData) " : "");
    // The low two bits and the verify bit are named separately: 6 prints as JUMP2START_ADDR_MODE
    // followed by the verify text.
    LogPrintf(s, "\n OptionalConfig.ResetMode.: %08X %s%s", o.OptionalConfig.ResetMode,
              ResetModeName(o.OptionalConfig.ResetMode),
              (o.OptionalConfig.ResetMode & kVerifyOnlyBit) ? "(VERIFY FLASH/HEXFILE) " : "");
    LogPrintf(s, "\n ScreenLogOn..............: %d     ", static_cast<int>(o.ScreenLogOn));
    LogPrintf(s, "\n DebugRawDataLogOn........: %d     ", static_cast<int>(o.DebugRawDataLogOn));
    LogPrintf(s, "\n FlashMemoryIsRAM.........: %d     ", static_cast<int>(o.FlashMemoryIsRAM));
    if (o.PatchCode.empty()) {
        LogPrintf(s, "\n PatchCodeStr.............: NONE ");
    } else {
        LogPrintf(s, "\n PatchCode................:  ");
        // Indexed by PatchCodeOperation, so the order must follow that enum (WR16 = 0 to RD32 =
        // 3).
        static const char *const kOps[] = {"WR16", "RD16", "WR32", "RD32"};
        for (const PatchCodeEntry &e : o.PatchCode) {
            // Keeps an unknown operation number from indexing past the four names; such an entry
            // is left out of the header.
            if (e.Operation > RD32)
                continue;
            LogPrintf(s, "\n                            %s(%08lX,%08lX)", kOps[e.Operation], Hex32(e.Address),
                      Hex32(e.Data));
        }
    }
    LogPrintf(s, "\n================================================================");
}
