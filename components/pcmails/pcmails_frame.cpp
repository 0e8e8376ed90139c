/*
 * Builds mail frames and matches confirmations to requests, working on plain bytes and keeping no
 * state between calls. BuildMailFrame wraps a payload for sending. MailConfirms asks EchoedBytes
 * how much of the request its confirmation must repeat, and MailPrimitiveName looks names up in a
 * constant table.
 */
#include "pcmails_frame.h"

#include "checksum.h"

#include <array>

namespace
{

// Indexed by primitive number, so the order must follow MailPrimitive. The first and last entries
// only fill their slots, as MailPrimitiveName gives nullptr for both.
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
    // The erase command after the address is not compared, so two erases of one address with
    // different commands look alike to MailConfirms.
    case FLASH_ERASE_REQ:
        return 4; // address
    case READ_PROPRIETARY_DATA_REQ:
        return 1; // RequestID
    default:
        return 0;
    }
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
    // Covers the payload only, not the header or length. The one-byte payload 0x0D becomes 0x46
    // 0x01 0x00 0x0D and two CRC bytes, 6 in all.
    const uint16_t crc = checksum::crc16_xmodem(payload, length);
    frame.push_back(static_cast<uint8_t>(crc));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

bool MailConfirms(const uint8_t *request, size_t requestLength, const uint8_t *cfm, size_t cfmLength)
{
    if (requestLength == 0 || cfmLength == 0 || cfm[0] != static_cast<uint8_t>(request[0] + 1))
        return false;
    const size_t echo = EchoedBytes(request[0]);
    // The number byte comes on top of the echo, so both mails need echo + 1 bytes, 9 for
    // CALC_CRC32_REQ. Testing the lengths first keeps std::equal inside both buffers.
    return requestLength > echo && cfmLength > echo && std::equal(request + 1, request + 1 + echo, cfm + 1);
}
