/*
 * Finds the first mail in a byte buffer that may begin with noise or end in the middle of a mail,
 * and checks the CRC over its payload only.
 */
#include "zekmail.h"

#include "checksum.h"

#include <cstring>

namespace
{
constexpr uint8_t kMailStart = 0x46;
constexpr int kMailHeader = 3; // start byte and length
constexpr int kMailCrc = 2;
} // namespace

ZekUnpack zek_unpack(const uint8_t *data, int count, ZekMail &mail, int &used)
{
    used = 0;
    int at = 0;
    while (true) {
        while (at < count && data[at] != kMailStart)
            ++at;
        used = at;
        if (count - at < kMailHeader)
            return ZekUnpack::Incomplete;
        // Low byte first: 05 00 gives 5 and is accepted, 00 01 gives 256 and sends the scan on.
        const int len = data[at + 1] | data[at + 2] << 8;
        if (len <= ZekMail::kMaxPayload)
            break;
        at += kMailHeader; // this 0x46 does not start a mail
    }
    const int len = data[at + 1] | data[at + 2] << 8;
    if (count - at < kMailHeader + len + kMailCrc)
        return ZekUnpack::Incomplete;
    mail.start = kMailStart;
    mail.len = static_cast<uint16_t>(len);
    // Fits the payload array because the scan stops only at a length of at most kMaxPayload.
    std::memcpy(mail.payload, data + at + kMailHeader, static_cast<size_t>(len));
    const int crc_at = at + kMailHeader + len;
    mail.crc = static_cast<uint16_t>(data[crc_at] | data[crc_at + 1] << 8);
    // A mail at offset 2 with 5 payload bytes has its CRC at 10, so used becomes 12.
    used = crc_at + kMailCrc;
    return checksum::crc16_xmodem(mail.payload, static_cast<size_t>(len)) == mail.crc ? ZekUnpack::Complete
                                                                                      : ZekUnpack::BadCrc;
}

bool unpack_zek_mail(const uint8_t *data, int count, ZekMail &mail)
{
    int used = 0;
    return data != nullptr && count > 0 && zek_unpack(data, count, mail, used) == ZekUnpack::Complete;
}
