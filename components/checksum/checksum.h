#pragma once
// Checksums that both programs put on the wire: the standard reflected CRC-32 of region
// and image checks, and the CRC-16/XMODEM of the radio chip's mails.

#include <cstddef>
#include <cstdint>

namespace checksum
{

constexpr uint32_t kCrc32Init = 0xFFFFFFFFu;

// Builds the 256-entry CRC-32 table. Safe to call more than once and from several
// threads; the table is built only once per process.
void crc32_init_table();

// Feeds bytes into a running CRC-32 register (no initial value or final inversion applied).
uint32_t crc32_update(uint32_t reg, const uint8_t *data, size_t len);

// The complete standard CRC-32: init all ones, final inversion ("123456789" -> 0xCBF43926).
uint32_t crc32(const uint8_t *data, size_t len);

// One byte of CRC-16/XMODEM (poly 0x1021, init 0, no reflection) in the byte-wise form the
// radio chip uses: swap, xor data, xor low>>4, xor crc<<12, xor low<<5.
inline uint16_t crc16_xmodem_byte(uint16_t crc, uint8_t b)
{
    crc = static_cast<uint16_t>((crc >> 8) | (crc << 8));
    crc ^= b;
    crc ^= static_cast<uint16_t>((crc & 0xFF) >> 4);
    crc ^= static_cast<uint16_t>(crc << 12);
    crc ^= static_cast<uint16_t>((crc & 0xFF) << 5);
    return crc;
}

// CRC-16/XMODEM over a buffer ("123456789" -> 0x31C3).
uint16_t crc16_xmodem(const uint8_t *data, size_t len, uint16_t crc = 0);

} // namespace checksum
