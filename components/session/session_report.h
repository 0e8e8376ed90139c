#pragma once
// Session log and progress events. Everything a session does is reported here: the log file
// gets a line, and the options' ProgressCallBackFunc gets a progress record (in ZP4 that is
// the console printer; a second printer can sit beside it).

#include "session_record.h"

#include <cstdint>

// Every progress event, once: its name (the log prints it as it stands), its number, and the
// line the console prints for it (nullptr: shown with its values, or not at all).
#define ZP4_PROGRESS_EVENTS(EVENT)                                                                           \
    EVENT(DUMMY_PROGRSS_EVENT, 0, nullptr)                                                                   \
    EVENT(BEGIN_DOWNLOAD_FLASHLOADER_PROGRSS_EVENT, 1, "\nBEGIN DOWNLOAD FLASHLOADER")                       \
    EVENT(DOWNLOAD_FLASHLOADER_PROGRSS_EVENT, 2, "\nDOWNLOAD FLASHLOADER PROGRSS")                           \
    EVENT(END_DOWNLOAD_FLASHLOADER_PROGRSS_EVENT, 3, "\nEND DOWNLOAD FLASHLOADER")                           \
    EVENT(BEGIN_PROGRAMMING_PROGRSS_EVENT, 4, "\nBEGIN PROGRAMMING\n")                                       \
    EVENT(PROGRAMMING_PROGRSS_EVENT, 5, nullptr)                                                             \
    EVENT(END_PROGRAMMING_PROGRSS_EVENT, 6, "\nEND PROGRAMMING")                                             \
    EVENT(BEGIN_READ_BACK_PROGRSS_EVENT, 7, "\nBEGIN READ BACK\n")                                           \
    EVENT(READ_BACK_PROGRSS_EVENT, 8, nullptr)                                                               \
    EVENT(END_READ_BACK_PROGRSS_EVENT, 9, "\nEND READ BACK")                                                 \
    EVENT(BEGIN_ERASE_PROGRESS_EVENT, 10, "\nBEGIN ERASE\n")                                                 \
    EVENT(ERASE_CHIP_PROGRESS_EVENT, 11, "\nERASE CHIP")                                                     \
    EVENT(ERASE_SECTOR_PROGRESS_EVENT, 12, nullptr)                                                          \
    EVENT(END_ERASE_PROGRESS_EVENT, 13, "\nEND ERASE")                                                       \
    EVENT(BEGIN_CALC_CRC32_PROGRESS_EVENT, 14, "\nBEGIN CALC CRC32\n")                                       \
    EVENT(CALC_CRC32_PROGRESS_EVENT, 15, nullptr)                                                            \
    EVENT(CRC32_RESULT_PROGRESS_EVENT, 16, nullptr)                                                          \
    EVENT(CRC32_OK_PROGRESS_EVENT, 17, "\nCRC32 OK")                                                         \
    EVENT(CRC32_ERROR_PROGRESS_EVENT, 18, "\nCRC32 ERROR")                                                   \
    EVENT(END_CALC_CRC32_PROGRESS_EVENT, 19, "\nEND CALC CRC32")                                             \
    EVENT(TEXT_STRING_PROGRESS_EVENT, 20, nullptr)                                                           \
    EVENT(ERROR_CODE_PROGRESS_EVENT, 21, nullptr)                                                            \
    EVENT(THREAD_BEGIN_EVENT, 22, "\nTHREAD BEGIN")                                                          \
    EVENT(THREAD_END_EVENT, 23, "\nTHREAD END")                                                              \
    EVENT(TARGET_NOT_BOOT_MODE_PROGRESS_EVENT, 24, "\nTARGET NOT BOOT MODE")                                 \
    EVENT(TARGET_IN_BOOT_MODE_PROGRESS_EVENT, 25, "\nTARGET IN BOOT MODE")

enum ProgressEvent : uint32_t {
#define ZP4_EVENT_ENUMERATOR(name, number, console) name = number,
    ZP4_PROGRESS_EVENTS(ZP4_EVENT_ENUMERATOR)
#undef ZP4_EVENT_ENUMERATOR
};
constexpr uint32_t kLastProgressEvent = TARGET_IN_BOOT_MODE_PROGRESS_EVENT;

// What a progress callback receives. p1..p4 are 32 bits as on the target side; a text event
// carries its text in Text (a pointer does not fit p1 on a 64-bit host), valid during the call.
struct ProgressRecord {
    uint32_t session = 0; // SessionId
    uint32_t event = DUMMY_PROGRSS_EVENT;
    uint32_t p1 = 0; // start address, target CRC or error code
    uint32_t p2 = 0; // size or file CRC
    uint32_t p3 = 0; // current address
    uint32_t p4 = 0; // percent done
    const char *Text = nullptr;
    // The reporting session, valid during the call: a printer beside the console reads its
    // port, facts and accumulated times from it.
    const SessionRecord *Session = nullptr;
    bool ErrorText = false; // a text event that tells why the run failed or what to do about it
};

// Event name as the log prints it; "UNKNOWN_EVENT" outside the list.
const char *ProgressEventName(uint32_t event);

// The console line of an event without values; nullptr for the others and outside the list.
const char *ProgressEventConsoleLine(uint32_t event);

// Percent done of a progress record: (current - start) * 100 / size, 0 when size is 0.
uint32_t ProgressPercent(uint32_t start, uint32_t size, uint32_t current);

// One log piece, formatted to at most 511 characters. Written to the log file when LogOn is
// set in MailLogSetup (and the file is open), and to the console when ScreenLogOn is set.
void LogPrintf(SessionRecord &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// True when a log piece goes anywhere (the log file or the console). A piece that is costly
// to build (a mail's data list) is built only then.
bool LogWanted(const SessionRecord &s);

// The time prefix "[%06u (%05u)] ": ms since log start and since the last time-stamped line.
// Makes now the last line's tick unless makeLast is false (the raw log of a read leaves the
// tick where the last write or line put it).
void LogTimePrefix(SessionRecord &s, bool makeLast = true);

// A time-stamped line: "\n", the time prefix, then the formatted text.
void LogLine(SessionRecord &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Event without parameters.
void ReportEvent(SessionRecord &s, uint32_t event);

// Event with start, size and current address (percent computed here).
void ReportProgress(SessionRecord &s, uint32_t event, uint32_t start, uint32_t size, uint32_t current);

// Formatted text (at most 1023 characters) as TEXT_STRING_PROGRESS_EVENT.
void ReportText(SessionRecord &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// As ReportText, for a line that tells why the run failed or what to do about it: the
// console also puts it on standard error.
void ReportErrorText(SessionRecord &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// ERROR_CODE_PROGRESS_EVENT with the session's result.
void ReportErrorCode(SessionRecord &s, int errorCode);

// CRC32_RESULT_PROGRESS_EVENT with the target's and the file's CRC.
void ReportCrc32Result(SessionRecord &s, uint32_t targetCrc, uint32_t fileCrc);

// Starts the log clock and clears the accumulated times. The log file itself is opened by
// the program (LogFile), when the session first writes to it. Every piece that holds a line
// feed reaches the file at once, so a run that is killed leaves its log complete up to its
// last line; a write that fails is kept in LogWriteError.
void StartSessionLog(SessionRecord &s);

// Writes the log header block from the session's options; targetCode, when given, is the
// line on the target code blocks in use (real or placeholders).
void WriteLogHeader(SessionRecord &s, const std::string &targetCode = std::string());

// Closes the session log if it is open; a failed close is kept in LogWriteError.
void CloseSessionLog(SessionRecord &s);

// Version and name texts shared by the banner and the log header.
constexpr int kZp4VersionMajor = 2;
constexpr int kZp4VersionMinor = 67;
constexpr int kFlashLoaderProjectId = 1;
constexpr unsigned kCapabilityVersion = 0;
extern const char *const kZp4NameText; // "ZP4 FlashLoader ... Tarnwick Labs"

// Build date and time of the program (year, month, day, hour, minute, second).
struct BuildStamp {
    int year, month, day, hour, minute, second;
};
BuildStamp Zp4BuildStamp();
