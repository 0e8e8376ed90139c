#pragma once
// Mail frames written out from the layout, with a bit-wise CRC-16/XMODEM of the test's own,
// so the tests do not check the link's framing against itself.

#include <cstdint>
#include <vector>

namespace radio_test
{

using Bytes = std::vector<uint8_t>;

inline uint16_t ReferenceCrc16(const Bytes &data)
{
    uint16_t crc = 0;
    for (uint8_t b : data) {
        crc ^= static_cast<uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

inline Bytes Frame(const Bytes &payload)
{
    Bytes f = {0x46, static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8)};
    f.insert(f.end(), payload.begin(), payload.end());
    const uint16_t crc = ReferenceCrc16(payload);
    f.push_back(static_cast<uint8_t>(crc));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    return f;
}

inline Bytes Concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes Slice(const Bytes &v, size_t from, size_t to)
{
    return Bytes(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to));
}

} // namespace radio_test
