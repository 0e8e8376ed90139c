/*
 * Pins the CRC-32 and CRC-16 functions to known results over one shared nine-digit string.
 */
#include "checksum.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

const std::string kCheck = "123456789";

const uint8_t *bytes(const std::string &s)
{
    // Borrows the string's buffer, so the pointer is valid only while s lives unchanged.
    return reinterpret_cast<const uint8_t *>(s.data());
}

TEST(Checksum, Crc32CheckValue)
{
    EXPECT_EQ(checksum::crc32(bytes(kCheck), kCheck.size()), 0xCBF43926u);
    EXPECT_EQ(checksum::crc32(nullptr, 0), 0u);
}

TEST(Checksum, Crc32RunningRegisterEqualsOneShot)
{
    uint32_t reg = checksum::kCrc32Init;
    reg = checksum::crc32_update(reg, bytes(kCheck), 4);
    reg = checksum::crc32_update(reg, bytes(kCheck) + 4, kCheck.size() - 4);
    // The update calls, over 4 and then 5 bytes, leave the final inversion to the caller.
    EXPECT_EQ(~reg, 0xCBF43926u);
}

TEST(Checksum, Crc16XmodemCheckValue)
{
    EXPECT_EQ(checksum::crc16_xmodem(bytes(kCheck), kCheck.size()), 0x31C3);
    // The request of a software version read: payload 0x0D gives CRC 0xD1AD.
    const uint8_t req[] = {0x0D};
    EXPECT_EQ(checksum::crc16_xmodem(req, 1), 0xD1AD);
}

} // namespace
