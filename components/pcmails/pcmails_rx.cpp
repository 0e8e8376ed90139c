/*
 * Assembles mails from single bytes, with all progress kept in the caller's MailRxState so that a
 * mail may be spread over several chunks. The chunk function drives the byte function and stops
 * after a good mail.
 */
#include "pcmails_rx.h"

#include "checksum.h"

MailStatus MailRxFeedByte(MailRxState &rx, uint8_t byte, uint64_t nowMs)
{
    MailStatus noted = MAIL_INCOMPLETE;
    if (rx.State != 0) {
        // Silence is noticed only when the next byte comes: with a deadline of 1080, a byte at
        // 1080 is late. That byte is not lost but tried as the header of a new mail.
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
        // Checked before payload bytes are stored, so Count cannot run past the accepted length.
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
