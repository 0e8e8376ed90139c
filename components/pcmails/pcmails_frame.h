#pragma once
// The mail format of the link to the flash loader on the radio target. A mail is
//   0x46, payload length (16 bits, low byte first), payload, CRC-16/XMODEM of the payload
//   (low byte first),
// and the first payload byte names the primitive. Every request (_REQ, number n) is answered
// by one confirmation (_CFM, number n + 1). Only bytes here: no port, no session.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint8_t kMailHeader = 0x46;    // 'F'
constexpr size_t kMailFrameOverhead = 5; // header, 2 length bytes, 2 CRC bytes

enum MailPrimitive : uint8_t {
    FIRST_PRIMITIVE = 0,
    READ_MEM8_REQ = 1,
    READ_MEM8_CFM = 2,
    READ_MEM16_REQ = 3,
    READ_MEM16_CFM = 4,
    READ_MEM32_REQ = 5,
    READ_MEM32_CFM = 6,
    WRITE_MEM8_REQ = 7,
    WRITE_MEM8_CFM = 8,
    WRITE_MEM16_REQ = 9,
    WRITE_MEM16_CFM = 10,
    WRITE_MEM32_REQ = 11,
    WRITE_MEM32_CFM = 12,
    READ_SW_VERSION_REQ = 13,
    READ_SW_VERSION_CFM = 14,
    WRITE_CONFIG_REQ = 15,
    WRITE_CONFIG_CFM = 16,
    PROG_FLASH_REQ = 17,
    PROG_FLASH_CFM = 18,
    CALC_CRC32_REQ = 19,
    CALC_CRC32_CFM = 20,
    FLASH_ERASE_REQ = 21,
    FLASH_ERASE_CFM = 22,
    SET_BAUDRATE_REQ = 23,
    SET_BAUDRATE_CFM = 24,
    WRITE_BMC_REG_REQ = 25,
    WRITE_BMC_REG_CFM = 26,
    JUMP_TO_ADDR_REQ = 27,
    JUMP_TO_ADDR_CFM = 28,
    FILL_MEM16_REQ = 29,
    FILL_MEM16_CFM = 30,
    READ_PROPRIETARY_DATA_REQ = 31,
    READ_PROPRIETARY_DATA_CFM = 32,
    READ_PROG_MEM16_REQ = 33,
    READ_PROG_MEM16_CFM = 34,
    LAST_PRIMITIVE = 35,
};

// Name of a primitive as the log prints it (some padded with blanks to 15 characters);
// nullptr for 0 and 35 to 255.
const char *MailPrimitiveName(uint8_t primitive);

// Largest mail payload the receiver accepts (7 header bytes + 1024 words of PROG_FLASH_REQ)
// and the size of the receive buffer.
constexpr uint16_t kMailMaxPayload = 2055;
constexpr size_t kMailRxBufferSize = 2060;
// A request's number and the fields its confirmation repeats (CALC_CRC32_REQ: address and length).
constexpr size_t kMailEchoBytes = 9;

// Offsets of the fields shared by the addressed primitives.
constexpr size_t kMailAddrAt = 1;
constexpr size_t kMailCountAt = 5;
constexpr size_t kMailDataAt = 7;

// The whole frame of a mail with this payload.
std::vector<uint8_t> BuildMailFrame(const uint8_t *payload, uint16_t length);

// True when the mail cfm is the confirmation of request: the next primitive number, with
// the fields the confirmation repeats (address and count or length, RequestID) equal.
bool MailConfirms(const uint8_t *request, size_t requestLength, const uint8_t *cfm, size_t cfmLength);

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
