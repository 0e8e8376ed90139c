#include "pcmails.h"

#include "checksum.h"
#include "error_codes.h"
#include "platform_sleep.h"
#include "serial_link.h"
#include "session_report.h"
#include "session_stop.h"
#include "tick.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>

const char *const kMailModulePath = "components\\pcmails\\pcmails.cpp";

namespace
{

constexpr std::array<const char *, LAST_PRIMITIVE + 1> kPrimitiveNames = {
    "FIRST_PRIMITIVE",           "READ_MEM8_REQ  ",      "READ_MEM8_CFM  ",      "READ_MEM16_REQ ",
    "READ_MEM16_CFM ",           "READ_MEM32_REQ ",      "READ_MEM32_CFM ",      "WRITE_MEM8_REQ ",
    "WRITE_MEM8_CFM ",           "WRITE_MEM16_REQ",      "WRITE_MEM16_CFM",      "WRITE_MEM32_REQ",
    "WRITE_MEM32_CFM",           "READ_SW_VERSION_REQ",  "READ_SW_VERSION_CFM",  "WRITE_CONFIG_REQ",
    "WRITE_CONFIG_CFM",          "PROG_FLASH_REQ ",      "PROG_FLASH_CFM ",      "CALC_CRC32_REQ ",
    "CALC_CRC32_CFM ",           "FLASH_ERASE_REQ",      "FLASH_ERASE_CFM",      "SET_BAUDRATE_REQ",
    "SET_BAUDRATE_CFM",          "WRITE_BMC_REG_REQ",    "WRITE_BMC_REG_CFM",    "JUMP_TO_ADDR_REQ",
    "JUMP_TO_ADDR_CFM",          "FILL_MEM16_REQ",       "FILL_MEM16_CFM",       "READ_PROPRIETARY_DATA_REQ",
    "READ_PROPRIETARY_DATA_CFM", "READ_PROG_MEM16_REQ ", "READ_PROG_MEM16_CFM ", "LAST_PRIMITIVE",
};

// Offsets of the fields shared by the addressed primitives.
constexpr size_t kAddrAt = 1;
constexpr size_t kCountAt = 5;
constexpr size_t kDataAt = 7;
constexpr uint8_t kStatusOk = 1;

// Keeps each log piece well inside the 511 characters one LogPrintf formats.
constexpr size_t kLogPieceChars = 400;

// Reads fields of a payload; bytes past its end read as 0.
class PayloadView
{
  public:
    PayloadView(const uint8_t *data, size_t length) : data_(data), length_(length) {}
    size_t Length() const { return length_; }
    uint8_t U8(size_t at) const { return at < length_ ? data_[at] : 0; }
    uint16_t U16(size_t at) const { return static_cast<uint16_t>(U8(at) | U8(at + 1) << 8); }
    uint32_t U32(size_t at) const
    {
        return static_cast<uint32_t>(U16(at)) | static_cast<uint32_t>(U16(at + 2)) << 16;
    }
    // Units of width bytes that fit from offset at on, at most count.
    size_t UnitsFrom(size_t at, size_t count, size_t width) const
    {
        return at >= length_ ? 0 : std::min(count, (length_ - at) / width);
    }

  private:
    const uint8_t *data_;
    size_t length_;
};

void Appendf(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void Appendf(std::string &out, const char *fmt, ...)
{
    char piece[160];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(piece, sizeof piece, fmt, args);
    va_end(args);
    if (n > 0)
        out.append(piece, std::min(static_cast<size_t>(n), sizeof piece - 1));
}

void AppendUnknown(std::string &out, unsigned primitive, unsigned line)
{
    Appendf(out, "\n## Unknown primitive [%04X] ## %s Line=%u", primitive, kMailModulePath, line);
}

void AppendAddrCount(std::string &out, const PayloadView &p, const char *tail)
{
    Appendf(out, "Addr=%08lX, Lg=%04X%s", static_cast<unsigned long>(p.U32(kAddrAt)), p.U16(kCountAt), tail);
}

// Appends the data list of a mail: count units of width bytes from offset 7, as far as the
// payload holds them.
void AppendUnits(std::string &out, const PayloadView &p, size_t width)
{
    const size_t units = p.UnitsFrom(kDataAt, p.U16(kCountAt), width);
    for (size_t i = 0; i < units; ++i) {
        const size_t at = kDataAt + i * width;
        if (width == 1)
            Appendf(out, "%02X,", p.U8(at));
        else if (width == 2)
            Appendf(out, "%04X,", p.U16(at));
        else
            Appendf(out, "%08lX,", static_cast<unsigned long>(p.U32(at)));
    }
}

// The request being built, little-endian fields.
class Request
{
  public:
    explicit Request(uint8_t primitive) { bytes_.push_back(primitive); }
    Request &U8(uint8_t v)
    {
        bytes_.push_back(v);
        return *this;
    }
    Request &U16(uint16_t v) { return U8(static_cast<uint8_t>(v)).U8(static_cast<uint8_t>(v >> 8)); }
    Request &U32(uint32_t v) { return U16(static_cast<uint16_t>(v)).U16(static_cast<uint16_t>(v >> 16)); }
    const std::vector<uint8_t> &Bytes() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
};

// A confirmation MailTransact handed back.
struct Confirmation {
    const uint8_t *Data = nullptr;
    uint16_t Length = 0;
    PayloadView View() const { return PayloadView(Data, Length); }
    uint8_t Primitive() const { return Data[0]; }
    // The expected primitive, long enough for minLength bytes.
    bool Is(uint8_t primitive, size_t minLength) const { return Data[0] == primitive && Length >= minLength; }
};

// MailTransact on a built request. A request the target could never take (payload above
// the largest mail) is not sent and counts as no answer.
int Transact(SessionContext &s, const Request &request, uint32_t timeoutMs, Confirmation *cfm)
{
    const std::vector<uint8_t> &bytes = request.Bytes();
    if (bytes.size() > kMailMaxPayload)
        return ZP4_ERR_COMMUNICATION_FAILED;
    return MailTransact(s, bytes.data(), static_cast<uint16_t>(bytes.size()), timeoutMs, &cfm->Data,
                        &cfm->Length);
}

// Transacts and accepts only the matching confirmation with status 1 at statusAt.
int TransactWithStatus(SessionContext &s, const Request &request, uint32_t timeoutMs, size_t statusAt)
{
    Confirmation cfm;
    const int rc = Transact(s, request, timeoutMs, &cfm);
    if (rc != ZP4_SUCCESS)
        return rc;
    const uint8_t expected = static_cast<uint8_t>(request.Bytes()[0] + 1);
    if (!cfm.Is(expected, statusAt + 1) || cfm.Data[statusAt] != kStatusOk)
        return ZP4_ERR_NO_ACKNOWLEDGE;
    return ZP4_SUCCESS;
}

// Reads count units of width bytes from offset 7 of the matching confirmation.
template <typename Unit>
int ReadUnits(SessionContext &s, uint8_t primitive, uint32_t address, uint16_t count, Unit *data,
              uint32_t timeoutMs)
{
    Confirmation cfm;
    const int rc = Transact(s, Request(primitive).U32(address).U16(count), timeoutMs, &cfm);
    if (rc != ZP4_SUCCESS)
        return rc;
    if (!cfm.Is(static_cast<uint8_t>(primitive + 1), kDataAt + size_t{count} * sizeof(Unit)))
        return ZP4_ERR_NO_ACKNOWLEDGE;
    const PayloadView p = cfm.View();
    for (size_t i = 0; i < count; ++i) {
        const size_t at = kDataAt + i * sizeof(Unit);
        if (sizeof(Unit) == 1)
            data[i] = static_cast<Unit>(p.U8(at));
        else if (sizeof(Unit) == 2)
            data[i] = static_cast<Unit>(p.U16(at));
        else
            data[i] = static_cast<Unit>(p.U32(at));
    }
    return ZP4_SUCCESS;
}

// Request bytes after the number that the confirmation repeats.
size_t EchoedBytes(uint8_t requestPrimitive)
{
    switch (requestPrimitive) {
    case READ_MEM8_REQ:
    case READ_MEM16_REQ:
    case READ_MEM32_REQ:
    case WRITE_MEM8_REQ:
    case WRITE_MEM16_REQ:
    case WRITE_MEM32_REQ:
    case PROG_FLASH_REQ:
    case FILL_MEM16_REQ:
    case READ_PROG_MEM16_REQ:
        return 6; // address, count
    case CALC_CRC32_REQ:
        return 8; // address, length
    case FLASH_ERASE_REQ:
        return 4; // address
    case READ_PROPRIETARY_DATA_REQ:
        return 1; // RequestID
    default:
        return 0;
    }
}

// Discards what arrived before a send, a mail cut off by a time-out included: nothing sent
// before the request can answer it.
void DropStaleInput(SessionContext &s)
{
    const size_t bytes = s.MailRx.PendingLength + SIODropInput(s);
    const bool cutOff = s.MailRx.State != 0;
    s.MailRx.State = 0;
    s.MailRx.PendingLength = 0;
    if (bytes != 0 || cutOff)
        LogPrintf(s, "\n## Stale input dropped (%u bytes%s) ## %s Line=%u", static_cast<unsigned>(bytes),
                  cutOff ? ", a mail cut off" : "", kMailModulePath, static_cast<unsigned>(__LINE__));
}

bool IsStale(const MailRxState &rx, const uint8_t *request, uint16_t length, const uint8_t *cfm,
             uint16_t cfmLength)
{
    if (MailConfirms(request, length, cfm, cfmLength))
        return false;
    return cfm[0] == static_cast<uint8_t>(request[0] + 1) ||
           MailConfirms(rx.LastRequest, rx.LastRequestLength, cfm, cfmLength);
}

void RememberRequest(MailRxState &rx, const uint8_t *request, uint16_t length)
{
    rx.LastRequestLength = static_cast<uint8_t>(std::min<size_t>(length, kMailEchoBytes));
    std::copy(request, request + rx.LastRequestLength, rx.LastRequest);
}

// Receives mails until timeoutMs has passed, dropping stale confirmations; true with the
// first other complete mail.
bool ReceiveConfirmation(SessionContext &s, const uint8_t *request, uint16_t length, uint32_t timeoutMs,
                         const uint8_t **confirmation, uint16_t *confirmationLength)
{
    const uint64_t deadline = TickMs() + timeoutMs;
    for (uint64_t now = TickMs(); now < deadline; now = TickMs()) {
        if (RxMail(s, static_cast<uint32_t>(deadline - now), confirmation, confirmationLength) != MAIL_OK)
            return false;
        if (!IsStale(s.MailRx, request, length, *confirmation, *confirmationLength))
            return true;
        LogMail(s, *confirmation, *confirmationLength);
        LogPrintf(s, "\n## Stale confirmation dropped ## %s Line=%u", kMailModulePath,
                  static_cast<unsigned>(__LINE__));
    }
    return false;
}

uint32_t ElapsedMs(uint64_t since)
{
    return static_cast<uint32_t>(TickMs() - since);
}

} // namespace

const char *MailPrimitiveName(uint8_t primitive)
{
    if (primitive == FIRST_PRIMITIVE || primitive >= LAST_PRIMITIVE)
        return nullptr;
    return kPrimitiveNames[primitive];
}

std::vector<uint8_t> BuildMailFrame(const uint8_t *payload, uint16_t length)
{
    std::vector<uint8_t> frame;
    frame.reserve(length + kMailFrameOverhead);
    frame.push_back(kMailHeader);
    frame.push_back(static_cast<uint8_t>(length));
    frame.push_back(static_cast<uint8_t>(length >> 8));
    frame.insert(frame.end(), payload, payload + length);
    const uint16_t crc = checksum::crc16_xmodem(payload, length);
    frame.push_back(static_cast<uint8_t>(crc));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

MailStatus MailRxFeedByte(MailRxState &rx, uint8_t byte, uint64_t nowMs)
{
    MailStatus noted = MAIL_INCOMPLETE;
    if (rx.State != 0) {
        if (nowMs >= rx.ByteDeadline) {
            rx.State = 0;
            noted = MAIL_BYTE_TIMEOUT_ERROR;
        } else {
            rx.ByteDeadline = nowMs + kMailByteTimeoutMs;
        }
    }
    switch (rx.State) {
    case 0:
        if (byte != kMailHeader)
            return MAIL_HEADER_ERROR;
        rx.State = 1;
        rx.ByteDeadline = nowMs + kMailByteTimeoutMs;
        break;
    case 1:
        rx.Length = byte;
        rx.State = 2;
        break;
    case 2:
        rx.Length = static_cast<uint16_t>(rx.Length | byte << 8);
        if (rx.Length == 0 || rx.Length > kMailMaxPayload) {
            rx.State = 0;
            return MAIL_LENGTH_ERROR;
        }
        rx.Count = 0;
        rx.RunningCrc = 0;
        rx.State = 3;
        break;
    case 3:
        rx.RunningCrc = checksum::crc16_xmodem_byte(rx.RunningCrc, byte);
        rx.Payload[rx.Count++] = byte;
        if (rx.Count == rx.Length)
            rx.State = 4;
        break;
    case 4:
        rx.RxCrc = byte;
        rx.State = 5;
        break;
    default:
        rx.RxCrc = static_cast<uint16_t>(rx.RxCrc | byte << 8);
        rx.State = 0;
        return rx.RxCrc == rx.RunningCrc ? MAIL_OK : MAIL_CRC_ERROR;
    }
    return noted;
}

MailStatus MailRxFeedChunk(MailRxState &rx, const uint8_t *data, size_t length, uint64_t nowMs, size_t *used)
{
    MailStatus status = MAIL_INCOMPLETE;
    size_t i = 0;
    while (i < length) {
        status = MailRxFeedByte(rx, data[i++], nowMs);
        // A good mail ends the chunk: it may be the answer.
        if (status == MAIL_OK)
            break;
    }
    if (used != nullptr)
        *used = i;
    return status;
}

std::string FormatMailLog(const uint8_t *payload, size_t length, uint32_t mailLogSetup)
{
    const PayloadView p(payload, length);
    const uint8_t primitive = p.U8(0);
    std::string out;
    const char *name = MailPrimitiveName(primitive);
    if (name == nullptr) {
        AppendUnknown(out, primitive, __LINE__);
        return out;
    }
    Appendf(out, "%s ", name);
    switch (primitive) {
    case READ_MEM8_REQ:
    case READ_MEM16_REQ:
    case READ_MEM32_REQ:
    case READ_PROG_MEM16_REQ:
        AppendAddrCount(out, p, " ");
        break;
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
        AppendAddrCount(out, p, ", Data=");
        Appendf(out, "%04X,", p.U16(kDataAt));
        break;
    case WRITE_MEM8_CFM:
    case WRITE_MEM16_CFM:
    case WRITE_MEM32_CFM:
    case PROG_FLASH_CFM:
    case FILL_MEM16_CFM:
        AppendAddrCount(out, p, ", Data=");
        Appendf(out, "Cfm=%02X ", p.U8(kDataAt));
        break;
    case READ_SW_VERSION_REQ:
        break;
    case READ_SW_VERSION_CFM:
        Appendf(out, "Version=%d Revision=%d FlashLoaderId=%d ", p.U8(1), p.U8(2), p.U8(3));
        break;
    case WRITE_CONFIG_REQ:
        Appendf(out, "Config=%08lX, FirstProgWord=%08lX, SecondProgWord=%08lX, OffsetAddr=%08lX ",
                static_cast<unsigned long>(p.U8(13)), static_cast<unsigned long>(p.U32(1)),
                static_cast<unsigned long>(p.U32(5)), static_cast<unsigned long>(p.U32(9)));
        break;
    case WRITE_CONFIG_CFM:
        Appendf(out, "Cfm=%02lX ", static_cast<unsigned long>(p.U8(1)));
        break;
    case CALC_CRC32_REQ:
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
    default:
        break;
    }
    return out;
}

void LogMail(SessionContext &s, const uint8_t *payload, size_t length)
{
    // A PROG_FLASH_REQ's text is 1024 formatted words: not built for a log that goes nowhere.
    if (!LogWanted(s))
        return;
    const std::string text = FormatMailLog(payload, length, s.Options.MailLogSetup);
    const size_t first = std::min(text.size(), kLogPieceChars);
    LogLine(s, "%.*s", static_cast<int>(first), text.c_str());
    for (size_t at = first; at < text.size(); at += kLogPieceChars) {
        const size_t n = std::min(kLogPieceChars, text.size() - at);
        LogPrintf(s, "%.*s", static_cast<int>(n), text.c_str() + at);
    }
}

int SendData(SessionContext &s, const uint8_t *payload, uint16_t length)
{
    LogMail(s, payload, length);
    const std::vector<uint8_t> frame = BuildMailFrame(payload, length);
    const int rc = SIOWrite(s, frame.data(), frame.size());
    if (rc != ZP4_SUCCESS)
        LogPrintf(s, "\n## SendData Error ## %s Line=%u", kMailModulePath, static_cast<unsigned>(__LINE__));
    return rc;
}

MailStatus RxMail(SessionContext &s, uint32_t timeoutMs, const uint8_t **payload, uint16_t *length)
{
    MailRxState &rx = s.MailRx;
    std::array<uint8_t, kMailRxBufferSize> chunk;
    // What followed the previous mail in its chunk comes first.
    size_t n = rx.PendingLength;
    std::copy(rx.Pending, rx.Pending + n, chunk.data());
    rx.PendingLength = 0;
    const uint64_t deadline = TickMs() + timeoutMs;
    MailStatus status = MAIL_INCOMPLETE;
    for (uint64_t now = TickMs();
         status == MAIL_INCOMPLETE && now < deadline && !SessionStopRequested() && !SIOLineFailed(s);
         now = TickMs()) {
        if (n == 0) {
            // Sleep until bytes come rather than waking every millisecond: the byte deadline
            // of a mail in progress is checked when its next bytes are fed.
            SIOWaitForInput(s, static_cast<uint32_t>(deadline - now));
            n = SIORead(s, chunk.data(), chunk.size());
        }
        if (n > 0) {
            size_t used = 0;
            status = MailRxFeedChunk(rx, chunk.data(), n, TickMs(), &used);
            rx.PendingLength = static_cast<uint16_t>(n - used);
            std::copy(chunk.data() + used, chunk.data() + n, rx.Pending);
            n = 0;
        }
    }
    switch (status) {
    case MAIL_INCOMPLETE:
        break;
    case MAIL_OK:
        *payload = s.MailRx.Payload;
        *length = s.MailRx.Length;
        break;
    case MAIL_HEADER_ERROR:
        LogPrintf(s, "\n## RxMail error : MAIL_HEADER_ERROR ## %s Line=%u", kMailModulePath,
                  static_cast<unsigned>(__LINE__));
        break;
    case MAIL_LENGTH_ERROR:
        LogPrintf(s, "\n## RxMail error : MAIL_LENGTH_ERROR ## %s Line=%u", kMailModulePath,
                  static_cast<unsigned>(__LINE__));
        break;
    case MAIL_CRC_ERROR:
        LogPrintf(s, "\n## RxMail error : MAIL_CRC_ERROR ## %s Line=%u", kMailModulePath,
                  static_cast<unsigned>(__LINE__));
        break;
    case MAIL_BYTE_TIMEOUT_ERROR:
        LogPrintf(s, "\n## RxMail error : MAIL_BYTE_TIMEOUT_ERROR ## %s Line=%u", kMailModulePath,
                  static_cast<unsigned>(__LINE__));
        break;
    }
    return status;
}

namespace
{

// MailTransact with at most `sends` sends.
int TransactSends(SessionContext &s, const uint8_t *request, uint16_t length, uint32_t timeoutMs, int sends,
                  const uint8_t **confirmation, uint16_t *confirmationLength)
{
    for (int send = 1;; ++send) {
        DropStaleInput(s);
        // A send that fails, or a port that fails while the answer is awaited, cannot be
        // mended by sending again.
        if (SendData(s, request, length) != ZP4_SUCCESS)
            return ZP4_ERR_WRITE_PORT;
        if (ReceiveConfirmation(s, request, length, timeoutMs, confirmation, confirmationLength)) {
            LogMail(s, *confirmation, *confirmationLength);
            RememberRequest(s.MailRx, request, length);
            return ZP4_SUCCESS;
        }
        if (SIOLineFailed(s))
            return ZP4_ERR_WRITE_PORT;
        if (send == sends) {
            RememberRequest(s.MailRx, request, length);
            return ZP4_ERR_COMMUNICATION_FAILED;
        }
        LogPrintf(s, "\n## Retransmit Request ## %s Line=%u", kMailModulePath,
                  static_cast<unsigned>(__LINE__));
        SleepMs(kMailRetransmitPauseMs);
    }
}

} // namespace

int MailTransact(SessionContext &s, const uint8_t *request, uint16_t length, uint32_t timeoutMs,
                 const uint8_t **confirmation, uint16_t *confirmationLength)
{
    return TransactSends(s, request, length, timeoutMs, kMailSends, confirmation, confirmationLength);
}

bool MailConfirms(const uint8_t *request, size_t requestLength, const uint8_t *cfm, size_t cfmLength)
{
    if (requestLength == 0 || cfmLength == 0 || cfm[0] != static_cast<uint8_t>(request[0] + 1))
        return false;
    const size_t echo = EchoedBytes(request[0]);
    return requestLength > echo && cfmLength > echo && std::equal(request + 1, request + 1 + echo, cfm + 1);
}

uint32_t Crc32TimeoutMs(uint32_t lengthBytes)
{
    return kCrc32BaseTimeoutMs + kCrc32TimeoutPer64KMs * (lengthBytes / 65536u);
}

int MailReadMem8(SessionContext &s, uint32_t address, uint16_t count, uint8_t *data)
{
    return ReadUnits(s, READ_MEM8_REQ, address, count, data, kMailDefaultTimeoutMs);
}

int MailReadMem16(SessionContext &s, uint32_t address, uint16_t count, uint16_t *data)
{
    return ReadUnits(s, READ_MEM16_REQ, address, count, data, kMailDefaultTimeoutMs);
}

int MailReadMem32(SessionContext &s, uint32_t address, uint16_t count, uint32_t *data)
{
    return ReadUnits(s, READ_MEM32_REQ, address, count, data, kMailDefaultTimeoutMs);
}

int MailWriteMem16(SessionContext &s, uint32_t address, uint16_t count, const uint16_t *data)
{
    Request request(WRITE_MEM16_REQ);
    request.U32(address).U16(count);
    for (size_t i = 0; i < count; ++i)
        request.U16(data[i]);
    return TransactWithStatus(s, request, kMailDefaultTimeoutMs, kDataAt);
}

int MailWriteMem32(SessionContext &s, uint32_t address, uint32_t value)
{
    return TransactWithStatus(s, Request(WRITE_MEM32_REQ).U32(address).U16(1).U32(value),
                              kMailDefaultTimeoutMs, kDataAt);
}

int MailReadSwVersion(SessionContext &s, SwVersion *version)
{
    Confirmation cfm;
    const int rc = Transact(s, Request(READ_SW_VERSION_REQ), kMailDefaultTimeoutMs, &cfm);
    if (rc != ZP4_SUCCESS)
        return rc;
    if (cfm.Is(READ_SW_VERSION_CFM, 4)) {
        version->Version = cfm.Data[1];
        version->Revision = cfm.Data[2];
        version->FlashLoaderId = cfm.Data[3];
    }
    return ZP4_SUCCESS;
}

bool MailProbeSwVersion(SessionContext &s, SwVersion *version)
{
    const uint8_t request = READ_SW_VERSION_REQ;
    Confirmation cfm;
    if (TransactSends(s, &request, 1, kMailDefaultTimeoutMs, 1, &cfm.Data, &cfm.Length) != ZP4_SUCCESS ||
        !cfm.Is(READ_SW_VERSION_CFM, 4))
        return false;
    version->Version = cfm.Data[1];
    version->Revision = cfm.Data[2];
    version->FlashLoaderId = cfm.Data[3];
    return true;
}

int MailWriteConfig(SessionContext &s, uint32_t firstProgWord, uint32_t secondProgWord, uint32_t offsetAddr,
                    uint8_t config)
{
    return TransactWithStatus(
        s, Request(WRITE_CONFIG_REQ).U32(firstProgWord).U32(secondProgWord).U32(offsetAddr).U8(config),
        kMailDefaultTimeoutMs, 1);
}

int MailProgFlash(SessionContext &s, uint32_t address, uint16_t count, const uint16_t *words)
{
    Request request(PROG_FLASH_REQ);
    request.U32(address).U16(count);
    for (size_t i = 0; i < count; ++i)
        request.U16(words[i]);
    return TransactWithStatus(s, request, kMailDefaultTimeoutMs, kDataAt);
}

int MailCalcCrc32(SessionContext &s, uint32_t address, uint32_t lengthBytes, uint32_t *crc32)
{
    s.CrcStartTick = TickMs();
    Confirmation cfm;
    const int rc =
        Transact(s, Request(CALC_CRC32_REQ).U32(address).U32(lengthBytes), Crc32TimeoutMs(lengthBytes), &cfm);
    s.AccCrcTimeMs += ElapsedMs(s.CrcStartTick);
    if (rc != ZP4_SUCCESS)
        return rc;
    if (!cfm.Is(CALC_CRC32_CFM, 13))
        return ZP4_ERR_NO_ACKNOWLEDGE;
    *crc32 = cfm.View().U32(9);
    return ZP4_SUCCESS;
}

int MailFlashErase(SessionContext &s, uint32_t address, uint16_t eraseCommand, uint32_t timeoutMs)
{
    s.EraseStartTick = TickMs();
    Confirmation cfm;
    const int rc = Transact(s, Request(FLASH_ERASE_REQ).U32(address).U16(eraseCommand), timeoutMs, &cfm);
    s.AccEraseTimeMs += ElapsedMs(s.EraseStartTick);
    if (rc != ZP4_SUCCESS)
        return rc;
    if (cfm.Primitive() == FLASH_ERASE_CFM && cfm.View().U8(5) != kStatusOk)
        return ZP4_ERR_NO_ACKNOWLEDGE;
    return ZP4_SUCCESS;
}

int MailSetBaudrate(SessionContext &s, uint32_t baudrate)
{
    return TransactWithStatus(s, Request(SET_BAUDRATE_REQ).U32(baudrate), kMailDefaultTimeoutMs, 1);
}

int MailWriteBmcReg(SessionContext &s, uint32_t registerAddress, uint16_t value)
{
    return TransactWithStatus(s, Request(WRITE_BMC_REG_REQ).U32(registerAddress).U16(value),
                              kMailDefaultTimeoutMs, 1);
}

int MailJumpToAddr(SessionContext &s, uint32_t address, uint32_t timeoutMs)
{
    Confirmation cfm;
    const int rc = Transact(s, Request(JUMP_TO_ADDR_REQ).U32(address), timeoutMs, &cfm);
    if (rc != ZP4_SUCCESS)
        return rc;
    if (cfm.Primitive() == JUMP_TO_ADDR_CFM && cfm.View().U8(1) != kStatusOk)
        return ZP4_ERR_NO_ACKNOWLEDGE;
    return ZP4_SUCCESS;
}

int MailFillMem16(SessionContext &s, uint32_t address, uint16_t count, uint16_t value)
{
    return TransactWithStatus(s, Request(FILL_MEM16_REQ).U32(address).U16(count).U16(value),
                              kFillMem16TimeoutMs, kDataAt);
}

bool ParseProprietaryData(const uint8_t *cfm, size_t length, ProprietaryData *data)
{
    if (cfm == nullptr || length < kProprietaryDataBytes || cfm[0] != READ_PROPRIETARY_DATA_CFM)
        return false;
    std::copy(cfm, cfm + kProprietaryDataBytes, data->Bytes);
    return true;
}

int MailReadProprietaryData(SessionContext &s, ProprietaryData *data)
{
    Confirmation cfm;
    const int rc = Transact(s, Request(READ_PROPRIETARY_DATA_REQ).U8(0), kMailDefaultTimeoutMs, &cfm);
    if (rc != ZP4_SUCCESS)
        return rc;
    return ParseProprietaryData(cfm.Data, cfm.Length, data) ? ZP4_SUCCESS : ZP4_ERR_NO_ACKNOWLEDGE;
}
