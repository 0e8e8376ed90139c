// MXP packing and the byte-at-a-time receiver, as tables of frames.

#include "mxpcodec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

struct Delivered {
    uint8_t cmd;
    Bytes payload;
    bool operator==(const Delivered &o) const { return cmd == o.cmd && payload == o.payload; }
};

struct Fed {
    std::vector<Delivered> frames;
    int bad = 0;
    std::vector<int> results;
};

Fed feed(MxpCodec &codec, const Bytes &bytes)
{
    Fed out;
    std::vector<char> payload(kMxpMaxPayload);
    for (uint8_t b : bytes) {
        char cmd = 0;
        uint16_t len = 0;
        const int r = codec.mxp_unpack_byte(static_cast<char>(b), &cmd, payload.data(), &len);
        out.results.push_back(r);
        if (r == kMxpFrameDone)
            out.frames.push_back({static_cast<uint8_t>(cmd), Bytes(payload.begin(), payload.begin() + len)});
        else if (r == kMxpFrameBad)
            ++out.bad;
    }
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A well-formed device-to-tool frame built the long way, for payloads too long to write out.
Bytes device_frame(uint8_t cmd, const Bytes &payload)
{
    Bytes f = {0xAA, 0xDD, cmd, static_cast<uint8_t>(payload.size() & 0xFF),
               static_cast<uint8_t>(payload.size() >> 8)};
    f.insert(f.end(), payload.begin(), payload.end());
    uint8_t x = 0;
    for (uint8_t b : f)
        x ^= b;
    f.push_back(x);
    return f;
}

struct PackCase {
    const char *what;
    bool switch_proc_tag;
    uint8_t cmd;
    Bytes payload;
    Bytes frame;
};

TEST(MxpPack, FramesByDirection)
{
    const PackCase cases[] = {
        // the identify request as the probe sends it
        {"identify to device", true, 0xB1, {}, {0xBB, 0xDD, 0xB1, 0x00, 0x00, 0xD7}},
        // the device side of the same session swaps the start byte
        {"identify from device side", false, 0xB1, {}, {0xAA, 0xDD, 0xB1, 0x00, 0x00, 0xC6}},
        // one payload byte lands before the check, length low byte first
        {"A1 with 0x34", true, 0xA1, {0x34}, {0xBB, 0xDD, 0xA1, 0x01, 0x00, 0x34, 0xF2}},
        // two-byte payload of A4
        {"A4 34 00", true, 0xA4, {0x34, 0x00}, {0xBB, 0xDD, 0xA4, 0x02, 0x00, 0x34, 0x00, 0xF4}},
    };
    for (const PackCase &c : cases) {
        SCOPED_TRACE(c.what);
        MxpCodec codec(c.switch_proc_tag);
        std::vector<char> out(kMxpPackBufferBytes);
        const int n =
            codec.mxp_pack(static_cast<char>(c.cmd), reinterpret_cast<const char *>(c.payload.data()),
                           static_cast<uint16_t>(c.payload.size()), out.data());
        ASSERT_EQ(n, static_cast<int>(c.frame.size()));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.frame);
    }
}

TEST(MxpPack, RefusesWhatCannotBeFramed)
{
    MxpCodec codec(true);
    std::vector<char> payload(0x10000, 0x55);
    std::vector<char> out(kMxpPackBufferBytes + 16, 0x7E);
    // 0xFFFF is not a valid length: nothing is written
    EXPECT_EQ(codec.mxp_pack(0x01, payload.data(), 0xFFFF, out.data()), -1);
    EXPECT_EQ(out[0], 0x7E);
    // no output buffer
    EXPECT_EQ(codec.mxp_pack(0x01, payload.data(), 1, nullptr), -1);
    // a length without payload
    EXPECT_EQ(codec.mxp_pack(0x01, nullptr, 1, out.data()), -1);
    EXPECT_EQ(out[0], 0x7E);
    // no payload is fine when there is none to send
    EXPECT_EQ(codec.mxp_pack(0x01, nullptr, 0, out.data()), 6);
    // the largest frame fills exactly the 65540-byte buffer the session uses
    EXPECT_EQ(codec.mxp_pack(0x01, payload.data(), kMxpMaxPayload, out.data()), kMxpMaxFrame);
    EXPECT_LE(kMxpMaxFrame, kMxpPackBufferBytes);
    EXPECT_EQ(out[kMxpPackBufferBytes], 0x7E);
}

struct UnpackCase {
    const char *what;
    bool switch_proc_tag;
    Bytes input;
    std::vector<Delivered> frames;
    int bad;
};

TEST(MxpUnpack, FrameTable)
{
    const Bytes good_b1 = device_frame(0xB1, {'t', '3', '9', '4', '7'});
    const Bytes zero_len = {0xAA, 0xDD, 0x05, 0x00, 0x00, 0x72};
    const UnpackCase cases[] = {
        // a frame with no payload is delivered with length 0
        {"zero length", true, zero_len, {{0x05, {}}}, 0},
        // a repeated start byte is tolerated
        {"AA AA DD", true, {0xAA, 0xAA, 0xDD, 0x05, 0x00, 0x00, 0x72}, {{0x05, {}}}, 0},
        // a wrong byte after start1 resynchronises, the next start is found
        {"AA 00 AA DD", true, {0xAA, 0x00, 0xAA, 0xDD, 0x05, 0x00, 0x00, 0x72}, {{0x05, {}}}, 0},
        // noise before the frame is skipped
        {"noise first",
         true,
         cat({{0x00, 0xDD, 0x13, 0xBB}, good_b1}),
         {{0xB1, {'t', '3', '9', '4', '7'}}},
         0},
        // two frames back to back give two frames in order
        {"two frames", true, cat({good_b1, zero_len}), {{0xB1, {'t', '3', '9', '4', '7'}}, {0x05, {}}}, 0},
        // a bad check byte drops the frame; the following good one is delivered
        {"bad then good", true, cat({{0xAA, 0xDD, 0x05, 0x00, 0x00, 0x73}, zero_len}), {{0x05, {}}}, 1},
        // a frame cut short swallows the next frame's bytes and fails its check
        {"cut frame", true, cat({{0xAA, 0xDD, 0x01, 0x03, 0x00, 0x11}, zero_len}), {}, 1},
        // the tool's own start byte is not accepted by the tool's side
        {"wrong direction", true, {0xBB, 0xDD, 0xB1, 0x00, 0x00, 0xD7}, {}, 0},
        // the device side accepts frames from the tool
        {"device side", false, {0xBB, 0xDD, 0xB1, 0x00, 0x00, 0xD7}, {{0xB1, {}}}, 0},
        // a length of 0xFFFF cannot fit the buffer: rejected at once, the next frame still decodes
        {"length 0xFFFF", true, cat({{0xAA, 0xDD, 0x01, 0xFF, 0xFF, 0x01, 0x02}, zero_len}), {{0x05, {}}}, 1},
    };
    for (const UnpackCase &c : cases) {
        SCOPED_TRACE(c.what);
        MxpCodec codec(c.switch_proc_tag);
        const Fed fed = feed(codec, c.input);
        EXPECT_EQ(fed.frames, c.frames);
        EXPECT_EQ(fed.bad, c.bad);
    }
}

TEST(MxpUnpack, ResultPerByte)
{
    MxpCodec codec(true);
    const Fed fed = feed(codec, {0xAA, 0xDD, 0xB1, 0x01, 0x00, 0x42, 0xAA ^ 0xDD ^ 0xB1 ^ 0x01 ^ 0x42});
    EXPECT_EQ(fed.results, (std::vector<int>{1, 0, 1, 1, 1, 1, 2}));
}

TEST(MxpUnpack, LargestPayloadAndOverlongLength)
{
    MxpCodec codec(true);
    Bytes big(kMxpMaxPayload);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7);
    Fed fed = feed(codec, device_frame(0x7F, big));
    ASSERT_EQ(fed.frames.size(), 1u);
    EXPECT_EQ(fed.frames[0].payload, big);

    // 0xFFFF followed by a full 65535-byte payload: nothing may be written past the buffer
    // (the sanitizer build checks), and the receiver is usable afterwards.
    Bytes overlong = {0xAA, 0xDD, 0x7F, 0xFF, 0xFF};
    overlong.resize(overlong.size() + 0xFFFF + 1, 0x00);
    fed = feed(codec, cat({overlong, device_frame(0x11, {0x01})}));
    EXPECT_EQ(fed.frames, (std::vector<Delivered>{{0x11, {0x01}}}));
    EXPECT_EQ(fed.bad, 1);
}

TEST(MxpUnpack, NullOutputsAreRefused)
{
    MxpCodec codec(true);
    char cmd = 0;
    char payload[4];
    uint16_t len = 0;
    EXPECT_EQ(codec.mxp_unpack_byte(char(0xAA), nullptr, payload, &len), kMxpFrameBad);
    EXPECT_EQ(codec.mxp_unpack_byte(char(0xAA), &cmd, nullptr, &len), kMxpFrameBad);
    EXPECT_EQ(codec.mxp_unpack_byte(char(0xAA), &cmd, payload, nullptr), kMxpFrameBad);
}

} // namespace
