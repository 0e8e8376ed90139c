// Any bytes as what a serial port delivers to an MXP receiver. The first input byte picks
// the receiver's direction; the rest is the line. Every result is one of the four named
// results; a delivered frame is exactly the last bytes of the line, as the peer packs it;
// no payload byte lands outside the caller's buffer. The input, as a payload, survives a
// pack and unpack round trip in both directions.

#include "fuzz_support.h"
#include "mxpcodec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace
{

// Exactly the sizes the header promises, so that ASan sees a byte written past them.
struct Buffers {
    std::unique_ptr<char[]> payload{new char[kMxpMaxPayload]};
    std::unique_ptr<char[]> frame{new char[kMxpPackBufferBytes]};
};

void CheckPack(bool tag, const uint8_t *data, size_t size, Buffers &b)
{
    const MxpCodec packer(tag);
    const char cmd = size > 0 ? static_cast<char>(data[0]) : 0;
    const uint16_t len = static_cast<uint16_t>(std::min<size_t>(size, kMxpMaxPayload));
    const char *payload = reinterpret_cast<const char *>(data);

    // Refusals write nothing.
    std::memset(b.frame.get(), 0x5A, 8);
    FUZZ_REQUIRE(packer.mxp_pack(cmd, payload, 0xFFFF, b.frame.get()) == -1);
    FUZZ_REQUIRE(packer.mxp_pack(cmd, nullptr, 1, b.frame.get()) == -1);
    FUZZ_REQUIRE(packer.mxp_pack(cmd, payload, len, nullptr) == -1);
    for (int i = 0; i < 8; ++i)
        FUZZ_REQUIRE(b.frame[i] == 0x5A);

    const int n = packer.mxp_pack(cmd, len > 0 ? payload : nullptr, len, b.frame.get());
    FUZZ_REQUIRE(n == len + 6);
    const auto *f = reinterpret_cast<const uint8_t *>(b.frame.get());
    FUZZ_REQUIRE(f[0] == (tag ? kMxpStartToDevice : kMxpStartFromDevice) && f[1] == kMxpStart2);
    FUZZ_REQUIRE(f[2] == static_cast<uint8_t>(cmd) && (f[3] | f[4] << 8) == len);
    uint8_t x = 0;
    for (int i = 0; i < n; ++i)
        x ^= f[i];
    FUZZ_REQUIRE(x == 0);

    // The peer takes it as one frame: start2 answers 0, the last byte 2, every other byte 1.
    MxpCodec receiver(!tag);
    char gotCmd = 0;
    uint16_t gotLen = 0;
    for (int i = 0; i < n; ++i) {
        const int r = receiver.mxp_unpack_byte(b.frame[i], &gotCmd, b.payload.get(), &gotLen);
        FUZZ_REQUIRE(r == (i == 1 ? kMxpGotStart2 : i + 1 == n ? kMxpFrameDone : kMxpAccepted));
    }
    FUZZ_REQUIRE(gotCmd == cmd && gotLen == len && std::memcmp(b.payload.get(), payload, len) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Buffers b;
    if (size == 0)
        return 0;
    const bool tag = (data[0] & 1) != 0;
    MxpCodec receiver(tag);
    const MxpCodec peer(!tag);
    const uint8_t start1 = tag ? kMxpStartFromDevice : kMxpStartToDevice;
    std::deque<uint8_t> line; // the most recent bytes, enough for the largest frame
    std::vector<char> repacked(kMxpPackBufferBytes);

    for (size_t i = 1; i < size; ++i) {
        char cmd = 0;
        uint16_t len = 0;
        const int r = receiver.mxp_unpack_byte(static_cast<char>(data[i]), &cmd, b.payload.get(), &len);
        line.push_back(data[i]);
        if (line.size() > static_cast<size_t>(kMxpMaxFrame))
            line.pop_front();
        FUZZ_REQUIRE(r >= kMxpGotStart2 && r <= kMxpFrameBad);
        if (r == kMxpGotStart2)
            FUZZ_REQUIRE(data[i] == kMxpStart2 && line.size() >= 2 && line[line.size() - 2] == start1);
        if (r == kMxpFrameDone) {
            FUZZ_REQUIRE(len <= kMxpMaxPayload);
            const int n = peer.mxp_pack(cmd, len > 0 ? b.payload.get() : nullptr, len, repacked.data());
            FUZZ_REQUIRE(n == len + 6 && static_cast<size_t>(n) <= line.size());
            FUZZ_REQUIRE(std::equal(repacked.begin(), repacked.begin() + n, line.end() - n,
                                    [](char a, uint8_t c) { return static_cast<uint8_t>(a) == c; }));
        }
    }

    CheckPack(tag, data + 1, size - 1, b);
    CheckPack(!tag, data + 1, size - 1, b);

    // Null out pointers are refused, whatever the state.
    char cmd = 0;
    uint16_t len = 0;
    FUZZ_REQUIRE(receiver.mxp_unpack_byte(0, nullptr, b.payload.get(), &len) == kMxpFrameBad);
    FUZZ_REQUIRE(receiver.mxp_unpack_byte(0, &cmd, nullptr, &len) == kMxpFrameBad);
    FUZZ_REQUIRE(receiver.mxp_unpack_byte(0, &cmd, b.payload.get(), nullptr) == kMxpFrameBad);
    return 0;
}
