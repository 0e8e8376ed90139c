#pragma once
// Mails of the radio module's flash loader as the headset tool receives them: 0x46, a 16-bit
// length (low byte first), the payload (byte 0 is the primitive) and the CRC-16/XMODEM of the
// payload, low byte first. The tool takes payloads of at most 255 bytes; a header announcing
// more does not start a mail.

#include <cstdint>

struct ZekMail {
    static constexpr int kMaxPayload = 255;
    uint8_t start = 0;
    uint16_t len = 0;
    uint8_t payload[kMaxPayload] = {};
    uint16_t crc = 0;
};

enum class ZekUnpack {
    Complete,   // a mail with a correct CRC
    Incomplete, // the bytes end before a mail does
    BadCrc,     // a complete mail whose CRC differs
};

// Looks for the first mail in `data`. `used` tells how many leading bytes can be dropped:
// through the end of the mail when it is complete or has a bad CRC, otherwise the bytes
// before the first 0x46 that may still start one.
ZekUnpack zek_unpack(const uint8_t *data, int count, ZekMail &mail, int &used);

// True when the first mail in the bytes is complete and its CRC is right.
bool unpack_zek_mail(const uint8_t *data, int count, ZekMail &mail);
