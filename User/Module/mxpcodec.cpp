/*
 * Builds MXP frames and parses them back one byte at a time. Packing keeps no state, while
 * unpacking carries its state, running check and partial payload from call to call, so each byte
 * stream needs its own codec and its bytes in order. Output is handed over only when the check
 * byte matches; after a bad frame the parser hunts from the next byte on.
 */
#include "mxpcodec.h"

#include <cstring>

namespace
{
enum RxState : int32_t {
    kHunt = 0,
    kStart1 = 1,
    kCmd = 2,
    kLenLo = 3,
    kLenHi = 4,
    kPayload = 5,
    kCheck = 6,
};
}

MxpCodec::MxpCodec(bool SwitchProcTag)
    : tx_start1_(SwitchProcTag ? kMxpStartToDevice : kMxpStartFromDevice), tx_start2_(kMxpStart2),
      rx_start1_(SwitchProcTag ? kMxpStartFromDevice : kMxpStartToDevice), rx_start2_(kMxpStart2)
{
}

int MxpCodec::mxp_pack(char cmd, const char *payload, uint16_t len, char *out) const
{
    // 65535 is refused because the receiver drops that length; 65534 is the largest that passes.
    if (len == 0xFFFF || out == nullptr || (len != 0 && payload == nullptr))
        return -1;
    auto *frame = reinterpret_cast<uint8_t *>(out);
    frame[0] = tx_start1_;
    frame[1] = tx_start2_;
    frame[2] = static_cast<uint8_t>(cmd);
    frame[3] = static_cast<uint8_t>(len & 0xFF);
    frame[4] = static_cast<uint8_t>(len >> 8);
    if (len != 0)
        std::memcpy(frame + kMxpHeaderBytes, payload, len);
    // For command 0xA3 without payload, sent to the device, the frame is BB DD A3 00 00 and the
    // check C5, six bytes in all.
    uint8_t check = 0;
    for (int i = 0; i < kMxpHeaderBytes + len; ++i)
        check ^= frame[i];
    frame[kMxpHeaderBytes + len] = check;
    return len + 6;
}

int MxpCodec::mxp_unpack_byte(char byte, char *cmd, char *payload, uint16_t *len)
{
    // The byte is not consumed here: the parser state stays as it was.
    if (cmd == nullptr || payload == nullptr || len == nullptr)
        return kMxpFrameBad;
    const auto b = static_cast<uint8_t>(byte);
    switch (state_) {
    case kHunt:
        if (b == rx_start1_)
            state_ = kStart1;
        return kMxpAccepted;
    case kStart1:
        if (b == rx_start1_)
            return kMxpAccepted; // a repeated start1 is tolerated
        if (b == rx_start2_) {
            state_ = kCmd;
            return kMxpGotStart2;
        }
        state_ = kHunt;
        return kMxpAccepted;
    case kCmd:
        cmd_ = b;
        // The start bytes were matched in earlier states, so the check is seeded with them here;
        // this also discards whatever an earlier frame left in it.
        check_ = rx_start1_ ^ rx_start2_ ^ b;
        state_ = kLenLo;
        return kMxpAccepted;
    case kLenLo:
        len_lo_ = b;
        check_ ^= b;
        state_ = kLenHi;
        return kMxpAccepted;
    case kLenHi:
        // The low byte came first: 02 then 01 gives 0x0102, which is 258.
        length_ = static_cast<uint16_t>(b << 8 | len_lo_);
        check_ ^= b;
        if (length_ > kMxpMaxPayload) {
            // 0xFFFF cannot be a real frame (the packer never sends it) and would not fit
            // the payload buffer: drop it here and hunt for the next start byte.
            state_ = kHunt;
            position_ = 0;
            check_ = 0;
            return kMxpFrameBad;
        }
        // An empty payload must skip kPayload, which stores a byte before it compares the position
        // with the length.
        state_ = length_ > 0 ? kPayload : kCheck;
        return kMxpAccepted;
    case kPayload:
        check_ ^= b;
        // Stays in bounds because kLenHi let through no length above the buffer size and the
        // position returns to 0 after each full payload.
        payload_[position_++] = b;
        if (position_ == length_) {
            position_ = 0;
            state_ = kCheck;
        }
        return kMxpAccepted;
    case kCheck: {
        const bool good = b == check_;
        check_ = rx_start1_;
        state_ = kHunt;
        if (!good)
            return kMxpFrameBad;
        *cmd = static_cast<char>(cmd_);
        *len = length_;
        if (length_ != 0)
            std::memcpy(payload, payload_, length_);
        return kMxpFrameDone;
    }
    default:
        state_ = kHunt;
        position_ = 0;
        check_ = 0;
        return kMxpAccepted;
    }
}
