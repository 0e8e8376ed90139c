/*
 * Computes CRC-32 through a 256-entry table and CRC-16 byte by byte; crc32_update builds the table
 * on first use, so callers need no set-up call.
 */
#include "checksum.h"

#include <mutex>

namespace checksum
{
namespace
{

uint32_t g_table[256];
std::once_flag g_table_once;

void build_table()
{
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        // Example: n = 0x80 shifts down to 1 in seven steps, and the eighth turns it into
        // 0xEDB88320.
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        g_table[n] = c;
    }
}

} // namespace

void crc32_init_table()
{
    std::call_once(g_table_once, build_table);
}

uint32_t crc32_update(uint32_t reg, const uint8_t *data, size_t len)
{
    crc32_init_table();
    for (size_t i = 0; i < len; ++i)
        reg = g_table[(reg ^ data[i]) & 0xFF] ^ (reg >> 8);
    return reg;
}

uint32_t crc32(const uint8_t *data, size_t len)
{
    return ~crc32_update(kCrc32Init, data, len);
}

uint16_t crc16_xmodem(const uint8_t *data, size_t len, uint16_t crc)
{
    for (size_t i = 0; i < len; ++i)
        crc = crc16_xmodem_byte(crc, data[i]);
    return crc;
}

} // namespace checksum
