#pragma once
// The receive state machine of the mail link: fed one byte at a time (with the tick it came
// at), it assembles a mail and checks its length and CRC. No port: the link feeds it.

#include "pcmails_frame.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t kMailByteTimeoutMs = 80; // most silence allowed between bytes of one mail

// Receive state of the mail link, fed one byte at a time.
struct MailRxState {
    uint8_t Payload[kMailRxBufferSize] = {};
    uint8_t State = 0;         // 0..5: header, length low, length high, payload, CRC low, CRC high
    uint16_t Length = 0;       // announced payload length
    uint16_t Count = 0;        // payload bytes received
    uint16_t RxCrc = 0;        // CRC received with the mail
    uint16_t RunningCrc = 0;   // CRC over the payload bytes so far
    uint64_t ByteDeadline = 0; // millisecond tick by which the next byte of a mail must come
    // The previous transaction's request, as far as a confirmation repeats it (number,
    // address, count or length): its confirmation coming late is stale, not an answer.
    uint8_t LastRequest[kMailEchoBytes] = {};
    uint8_t LastRequestLength = 0;
    // Bytes read after the last complete mail, fed first to the next receive.
    uint8_t Pending[kMailRxBufferSize] = {};
    uint16_t PendingLength = 0;
};

// Status of the receive state machine after a byte or a chunk.
enum MailStatus : int {
    MAIL_INCOMPLETE = 0,
    MAIL_OK = 1,
    MAIL_HEADER_ERROR = 2,
    MAIL_LENGTH_ERROR = 3,
    MAIL_CRC_ERROR = 4,
    MAIL_BYTE_TIMEOUT_ERROR = 5,
};

// Feeds one byte, received at tick nowMs, to the receive state. MAIL_OK means rx.Payload holds
// a complete mail of rx.Length bytes with a good CRC.
MailStatus MailRxFeedByte(MailRxState &rx, uint8_t byte, uint64_t nowMs);

// Feeds a received chunk; the status is the one of its last byte, except that a complete
// good mail ends the chunk. *used (when given) gets the bytes fed: the rest follow the mail.
MailStatus MailRxFeedChunk(MailRxState &rx, const uint8_t *data, size_t length, uint64_t nowMs,
                           size_t *used = nullptr);
