/*
 * Turns a mail payload into readable text and writes it to the session log. FormatMailLog chooses
 * the fields by the primitive number in byte 0 and reads them through a PayloadView; the Append
 * helpers all add to the same string, so the order of the calls is the order of the text. LogMail
 * is the way into the log: it first asks whether a log is wanted, then has the text built and
 * hands it over in pieces, because one mail can give far more text than one log call formats.
 */
#include "pcmails_log.h"

#include "pcmails_frame.h"
#include "program_options.h"
#include "session_report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace
{

// The source the unknown-primitive line names.
constexpr const char *kSourcePath = "components\\pcmails\\pcmails_log.cpp";

// Keeps each log piece well inside the 511 characters one LogPrintf formats.
constexpr size_t kLogPieceChars = 400;

// Declared apart from its definition because GCC takes this attribute only on a declaration; with
// it the compiler checks the arguments against the format string.
void Appendf(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void Appendf(std::string &out, const char *fmt, ...)
{
    // One call adds at most 159 characters, so long lists must be built from many calls, as
    // AppendUnits does.
    char piece[160];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(piece, sizeof piece, fmt, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have had: a result of 200 has to be capped
    // at the 159 characters really in piece. A negative result is a formatting error and adds
    // nothing.
    if (n > 0)
        out.append(piece, std::min(static_cast<size_t>(n), sizeof piece - 1));
}

// The caller passes its own __LINE__, so the logged value shifts when code above that call is
// added or removed.
void AppendUnknown(std::string &out, unsigned primitive, unsigned line)
{
    Appendf(out, "\n## Unknown primitive [%04X] ## %s Line=%u", primitive, kSourcePath, line);
}

// Prints the count as the mail states it, even when the payload holds fewer units; only the data
// list is limited to what is there.
void AppendAddrCount(std::string &out, const PayloadView &p, const char *tail)
{
    Appendf(out, "Addr=%08lX, Lg=%04X%s", static_cast<unsigned long>(p.U32(kMailAddrAt)), p.U16(kMailCountAt),
            tail);
}

// Appends the data list of a mail: count units of width bytes from offset 7, as far as the
// payload holds them.
void AppendUnits(std::string &out, const PayloadView &p, size_t width)
{
    const size_t units = p.UnitsFrom(kMailDataAt, p.U16(kMailCountAt), width);
    for (size_t i = 0; i < units; ++i) {
        // With width 4, unit 2 is read at 7 + 2 * 4 = 15. Widths other than 1 and 2 are read as 4
        // bytes.
        const size_t at = kMailDataAt + i * width;
        if (width == 1)
            Appendf(out, "%02X,", p.U8(at));
        else if (width == 2)
            Appendf(out, "%04X,", p.U16(at));
        else
            Appendf(out, "%08lX,", static_cast<unsigned long>(p.U32(at)));
    }
}

} // namespace

std::string FormatMailLog(const uint8_t *payload, size_t length, uint32_t mailLogSetup)
{
    const PayloadView p(payload, length);
    // An empty payload reads as primitive 0 here, so it needs no check of its own.
    const uint8_t primitive = p.U8(0);
    std::string out;
    const char *name = MailPrimitiveName(primitive);
    if (name == nullptr) {
        AppendUnknown(out, primitive, __LINE__);
        return out;
    }
    Appendf(out, "%s ", name);
    switch (primitive) {
    // Read requests name a range but carry no data, so address and count are the whole text.
    case READ_MEM8_REQ:
    case READ_MEM16_REQ:
    case READ_MEM32_REQ:
    case READ_PROG_MEM16_REQ:
        AppendAddrCount(out, p, " ");
        break;
    // A read confirmation and a write request share one layout (address, count, data), so each
    // pair shares a case and differs from the others only in unit width.
    case READ_MEM8_CFM:
    case WRITE_MEM8_REQ:
        AppendAddrCount(out, p, ", Data=");
        AppendUnits(out, p, 1);
        break;
    case READ_MEM32_CFM:
    case WRITE_MEM32_REQ:
        AppendAddrCount(out, p, ", Data=");
        AppendUnits(out, p, 4);
        break;
    case PROG_FLASH_REQ:
        AppendAddrCount(out, p, ", Data=");
        // The only place where the setup flags change the text: five dots stand in for the data
        // words, while address and count stay.
        if (mailLogSetup & kDontLogLargeData)
            out += " .....";
        else
            AppendUnits(out, p, 2);
        break;
    case READ_MEM16_CFM:
    case WRITE_MEM16_REQ:
    case READ_PROG_MEM16_CFM:
        AppendAddrCount(out, p, ", Data=");
        AppendUnits(out, p, 2);
        break;
    case FILL_MEM16_REQ:
        // A fill carries one 16-bit value whatever its count, so the value is read directly;
        // AppendUnits would take the count as the number of values present.
        AppendAddrCount(out, p, ", Data=");
        Appendf(out, "%04X,", p.U16(kMailDataAt));
        break;
    case WRITE_MEM8_CFM:
    case WRITE_MEM16_CFM:
    case WRITE_MEM32_CFM:
    case PROG_FLASH_CFM:
    case FILL_MEM16_CFM:
        // These confirmations repeat address and count and carry the result byte where a data list
        // would start.
        AppendAddrCount(out, p, ", Data=");
        Appendf(out, "Cfm=%02X ", p.U8(kMailDataAt));
        break;
    case READ_SW_VERSION_REQ:
        break;
    case READ_SW_VERSION_CFM:
        Appendf(out, "Version=%d Revision=%d FlashLoaderId=%d ", p.U8(1), p.U8(2), p.U8(3));
        break;
    case WRITE_CONFIG_REQ:
        // The text order differs from the payload order: the config byte is last in the mail, at
        // offset 13, but is printed first.
        Appendf(out, "Config=%08lX, FirstProgWord=%08lX, SecondProgWord=%08lX, OffsetAddr=%08lX ",
                static_cast<unsigned long>(p.U8(13)), static_cast<unsigned long>(p.U32(1)),
                static_cast<unsigned long>(p.U32(5)), static_cast<unsigned long>(p.U32(9)));
        break;
    case WRITE_CONFIG_CFM:
        Appendf(out, "Cfm=%02lX ", static_cast<unsigned long>(p.U8(1)));
        break;
    case CALC_CRC32_REQ:
        // The length is 32 bits wide here, unlike the 16-bit count of the memory mails. %04X is
        // only a minimum width, so 0x12345 still prints in full.
        Appendf(out, "Addr=%08lX, Lg=%04X, ", static_cast<unsigned long>(p.U32(1)), p.U32(5));
        break;
    case CALC_CRC32_CFM:
        Appendf(out, "Addr=%08lX, Lg=%04X, Crc32=%08lX", static_cast<unsigned long>(p.U32(1)), p.U32(5),
                static_cast<unsigned long>(p.U32(9)));
        break;
    case FLASH_ERASE_REQ:
        Appendf(out, "Addr=%08lX, EraseCommand=%04X", static_cast<unsigned long>(p.U32(1)), p.U16(5));
        break;
    case FLASH_ERASE_CFM:
        Appendf(out, "Addr=%08lX, Cfm=%02X", static_cast<unsigned long>(p.U32(1)), p.U8(5));
        break;
    case SET_BAUDRATE_REQ:
        Appendf(out, "Baudrate=%d ", static_cast<int>(p.U32(1)));
        break;
    case SET_BAUDRATE_CFM:
    case WRITE_BMC_REG_CFM:
    case JUMP_TO_ADDR_CFM:
        Appendf(out, "Cfm=%02X ", p.U8(1));
        break;
    case WRITE_BMC_REG_REQ:
        Appendf(out, "Register[%08lX]=%04X ", static_cast<unsigned long>(p.U32(1)), p.U16(5));
        break;
    case JUMP_TO_ADDR_REQ:
        Appendf(out, "JumpToAddress[%08lX]", static_cast<unsigned long>(p.U32(1)));
        break;
    case READ_PROPRIETARY_DATA_REQ:
        Appendf(out, "RequestID=%02X ", p.U8(1));
        break;
    case READ_PROPRIETARY_DATA_CFM:
        Appendf(out, "RequestID=%02X ", p.U8(1));
        // Only request id 0 has a field layout here. For another id the unknown-primitive text
        // follows the id already printed, and it names the primitive, not the id.
        if (p.U8(1) != 0) {
            AppendUnknown(out, primitive, __LINE__);
            break;
        }
        Appendf(out, "MaxFreqSingle=%02X ", p.U8(2));
        Appendf(out, "MaxFreqQuad=%02X ", p.U8(3));
        Appendf(out, "Manufacturer=%02X ", p.U8(4));
        Appendf(out, "DeviceId=%04X ", p.U16(5));
        Appendf(out, "TotalSize=%08lX ", static_cast<unsigned long>(p.U32(7)));
        Appendf(out, "SectorSize=%08lX ", static_cast<unsigned long>(p.U32(11)));
        break;
    // A primitive that has a name but no case is logged as its name and a blank.
    default:
        break;
    }
    return out;
}

void LogMail(SessionRecord &s, const uint8_t *payload, size_t length)
{
    // A PROG_FLASH_REQ's text is 1024 formatted words: not built for a log that goes nowhere.
    if (!LogWanted(s))
        return;
    const std::string text = FormatMailLog(payload, length, s.Options.MailLogSetup);
    // A text of 1000 characters goes out as 400 through LogLine, then 400 and 200 through
    // LogPrintf; one of up to 400 never enters the loop. The precision in "%.*s" ends each piece,
    // as the string is not terminated there.
    const size_t first = std::min(text.size(), kLogPieceChars);
    LogLine(s, "%.*s", static_cast<int>(first), text.c_str());
    for (size_t at = first; at < text.size(); at += kLogPieceChars) {
        const size_t n = std::min(kLogPieceChars, text.size() - at);
        LogPrintf(s, "%.*s", static_cast<int>(n), text.c_str() + at);
    }
}
