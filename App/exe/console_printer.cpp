/*
 * Turns the progress records of a session into console text and remembers what the waiting thread
 * needs to know. Each record passes through ConsoleText, which returns a text with a leading '\n'
 * or '\r', and then through ConsoleLines, which decides from that lead and the state of the cursor
 * which line breaks to write. Failures are repeated on standard error when that is a different
 * file. Last, the record updates the atomic flags, so its text is written before the flag can be
 * seen.
 */
#include "console_printer.h"

#include "error_codes.h"
#include "platform_console.h"
#include "session_report.h"

#include <cstdio>

namespace
{

// CRC32_RESULT_PROGRESS_EVENT is left out although its text also begins with '\r': it is a final
// result, so its line must be closed and not overwritten.
bool IsProgressRecord(uint32_t event)
{
    return event == PROGRAMMING_PROGRSS_EVENT || event == READ_BACK_PROGRSS_EVENT ||
           event == ERASE_SECTOR_PROGRESS_EVENT || event == CALC_CRC32_PROGRESS_EVENT;
}

} // namespace

std::string ConsoleText(const ProgressRecord &r)
{
    // A fixed line wins over the switch; only events without one get a text built from their
    // values.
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

ConsoleLines::ConsoleLines(std::FILE *out, bool terminal) : out_(out), terminal_(terminal) {}

void ConsoleLines::Write(const std::string &text, bool progress)
{
    if (text.empty() || out_ == nullptr)
        return;
    // Covers atLineStart_ and every write below, so that two threads cannot mix pieces of their
    // lines.
    std::lock_guard<std::mutex> lock(mutex_);
    std::string line = text;
    const char lead = line[0];
    // On a terminal, two "\rPROGRESS" texts share one line and leave atLineStart_ false; a
    // following "\nEND" then first writes the line feed that closes it. Elsewhere each text has
    // already ended its line, so the lead adds nothing.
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
        // Skips the leading line feed, because standard error gets plain lines and does not share
        // the cursor state in lines_.
        std::fprintf(stderr, "%s\n", text.c_str() + 1);
        std::fflush(stderr);
    }
    switch (r.event) {
    case ERROR_CODE_PROGRESS_EVENT:
        // The code is stored before its flag, so a thread that sees HasErrorCode() true also reads
        // the right ErrorCode().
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
