/*
 * Sends a request through the session's port and waits for the confirmation that belongs to it,
 * sending again when none comes. MailTransactSends runs each attempt: it drops old input, has
 * SendData write the frame, and lets ReceiveConfirmation call RxMail until a mail passes IsStale
 * or the attempt fails. The receive state in s.MailRx carries a partial mail, leftover bytes and
 * the start of the last request from one call to the next.
 */
#include "pcmails_link.h"

#include "error_codes.h"
#include "session_report.h"
#include "session_stop.h"

#include <algorithm>
#include <array>

namespace
{

// The source the link's error lines name.
constexpr const char *kSourcePath = "components\\pcmails\\pcmails_link.cpp";

// Discards what arrived before a send, a mail cut off by a time-out included: nothing sent
// before the request can answer it.
void DropStaleInput(SessionContext &s)
{
    const size_t bytes = s.MailRx.PendingLength + SIODropInput(s);
    // Must be read before State is cleared: a mail can be cut off with no bytes left waiting, and
    // that is logged too.
    const bool cutOff = s.MailRx.State != 0;
    s.MailRx.State = 0;
    s.MailRx.PendingLength = 0;
    if (bytes != 0 || cutOff)
        LogPrintf(s, "\n## Stale input dropped (%u bytes%s) ## %s Line=%u", static_cast<unsigned>(bytes),
                  cutOff ? ", a mail cut off" : "", kSourcePath, static_cast<unsigned>(__LINE__));
}

bool IsStale(const MailRxState &rx, const uint8_t *request, uint16_t length, const uint8_t *cfm,
             uint16_t cfmLength)
{
    // Example: a READ_MEM8_REQ for 0x1000 timed out and its answer arrives while 0x2000 is being
    // read. The number fits but the address differs, so it is stale. A late answer to the last
    // request of another kind is caught by the second test below. Any other mail is not stale and
    // goes to the caller, which judges the primitive.
    if (MailConfirms(request, length, cfm, cfmLength))
        return false;
    return cfm[0] == static_cast<uint8_t>(request[0] + 1) ||
           MailConfirms(rx.LastRequest, rx.LastRequestLength, cfm, cfmLength);
}

void RememberRequest(MailRxState &rx, const uint8_t *request, uint16_t length)
{
    // The number and the longest echo (8 bytes) are all MailConfirms needs, so a PROG_FLASH_REQ of
    // 2055 bytes is kept as its first 9. The minimum also makes the narrowing cast lossless.
    rx.LastRequestLength = static_cast<uint8_t>(std::min<size_t>(length, kMailEchoBytes));
    std::copy(request, request + rx.LastRequestLength, rx.LastRequest);
}

// Receives mails until timeoutMs has passed, dropping stale confirmations; true with the
// first other complete mail.
bool ReceiveConfirmation(SessionContext &s, const uint8_t *request, uint16_t length, uint32_t timeoutMs,
                         const uint8_t **confirmation, uint16_t *confirmationLength)
{
    // One deadline for all mails of this attempt: with 700 ms and a stale mail after 200, the next
    // RxMail gets 500. Stale mails cannot stretch the wait.
    const uint64_t deadline = s.Clock->NowMs() + timeoutMs;
    for (uint64_t now = s.Clock->NowMs(); now < deadline; now = s.Clock->NowMs()) {
        // A damaged mail ends the attempt at once, as a time-out does, and leaves the retransmit
        // to MailTransactSends.
        if (RxMail(s, static_cast<uint32_t>(deadline - now), confirmation, confirmationLength) != MAIL_OK)
            return false;
        if (!IsStale(s.MailRx, request, length, *confirmation, *confirmationLength))
            return true;
        LogMail(s, *confirmation, *confirmationLength);
        LogPrintf(s, "\n## Stale confirmation dropped ## %s Line=%u", kSourcePath,
                  static_cast<unsigned>(__LINE__));
    }
    return false;
}

} // namespace

int SendData(SessionContext &s, const uint8_t *payload, uint16_t length)
{
    LogMail(s, payload, length);
    const std::vector<uint8_t> frame = BuildMailFrame(payload, length);
    const int rc = SIOWrite(s, frame.data(), frame.size());
    if (rc != ZP4_SUCCESS)
        LogPrintf(s, "\n## SendData Error ## %s Line=%u", kSourcePath, static_cast<unsigned>(__LINE__));
    return rc;
}

MailStatus RxMail(SessionContext &s, uint32_t timeoutMs, const uint8_t **payload, uint16_t *length)
{
    // On MAIL_OK the caller gets a pointer into this state, not a copy, so it holds only until a
    // later mail is received. On any other status *payload and *length are left alone.
    MailRxState &rx = s.MailRx;
    std::array<uint8_t, kMailRxBufferSize> chunk;
    // What followed the previous mail in its chunk comes first.
    size_t n = rx.PendingLength;
    std::copy(rx.Pending, rx.Pending + n, chunk.data());
    rx.PendingLength = 0;
    const uint64_t deadline = s.Clock->NowMs() + timeoutMs;
    MailStatus status = MAIL_INCOMPLETE;
    for (uint64_t now = s.Clock->NowMs();
         status == MAIL_INCOMPLETE && now < deadline && !SessionStopRequested() && !SIOLineFailed(s);
         now = s.Clock->NowMs()) {
        if (n == 0) {
            // Sleep until bytes come rather than waking every millisecond: the byte deadline
            // of a mail in progress is checked when its next bytes are fed.
            SIOWaitForInput(s, static_cast<uint32_t>(deadline - now));
            n = SIORead(s, chunk.data(), chunk.size());
        }
        if (n > 0) {
            size_t used = 0;
            status = MailRxFeedChunk(rx, chunk.data(), n, s.Clock->NowMs(), &used);
            // A chunk can run past the end of a mail. If 12 of 20 bytes were used, the other 8
            // wait in Pending and open the next call.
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
        LogPrintf(s, "\n## RxMail error : MAIL_HEADER_ERROR ## %s Line=%u", kSourcePath,
                  static_cast<unsigned>(__LINE__));
        break;
    case MAIL_LENGTH_ERROR:
        LogPrintf(s, "\n## RxMail error : MAIL_LENGTH_ERROR ## %s Line=%u", kSourcePath,
                  static_cast<unsigned>(__LINE__));
        break;
    case MAIL_CRC_ERROR:
        LogPrintf(s, "\n## RxMail error : MAIL_CRC_ERROR ## %s Line=%u", kSourcePath,
                  static_cast<unsigned>(__LINE__));
        break;
    case MAIL_BYTE_TIMEOUT_ERROR:
        LogPrintf(s, "\n## RxMail error : MAIL_BYTE_TIMEOUT_ERROR ## %s Line=%u", kSourcePath,
                  static_cast<unsigned>(__LINE__));
        break;
    }
    return status;
}

int MailTransactSends(SessionContext &s, const uint8_t *request, uint16_t length, uint32_t timeoutMs,
                      int sends, const uint8_t **confirmation, uint16_t *confirmationLength)
{
    // sends must be at least 1, as the loop ends on send == sends. With 3 sends of 700 ms, a
    // silent target costs 2100 ms plus two pauses.
    for (int send = 1;; ++send) {
        DropStaleInput(s);
        // A send that fails, or a port that fails while the answer is awaited, cannot be
        // mended by sending again.
        if (SendData(s, request, length) != ZP4_SUCCESS)
            return ZP4_ERR_WRITE_PORT;
        if (ReceiveConfirmation(s, request, length, timeoutMs, confirmation, confirmationLength)) {
            LogMail(s, *confirmation, *confirmationLength);
            // Remembered after success too: a request sent twice may be answered twice, and the
            // second answer can turn up during the next transaction, where IsStale has to know it.
            RememberRequest(s.MailRx, request, length);
            return ZP4_SUCCESS;
        }
        if (SIOLineFailed(s))
            return ZP4_ERR_WRITE_PORT;
        if (send == sends) {
            // The answer may still come after the last time-out, so the next transaction must be
            // able to recognise it.
            RememberRequest(s.MailRx, request, length);
            return ZP4_ERR_COMMUNICATION_FAILED;
        }
        LogPrintf(s, "\n## Retransmit Request ## %s Line=%u", kSourcePath, static_cast<unsigned>(__LINE__));
        s.Clock->PauseMs(kMailRetransmitPauseMs);
    }
}

int MailTransact(SessionContext &s, const uint8_t *request, uint16_t length, uint32_t timeoutMs,
                 const uint8_t **confirmation, uint16_t *confirmationLength)
{
    return MailTransactSends(s, request, length, timeoutMs, kMailSends, confirmation, confirmationLength);
}
