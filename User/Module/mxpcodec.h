#pragma once
// MXP framing: start1 start2 cmd len_lo len_hi payload[len] check, where check is the XOR
// of every byte before it. The tool sends 0xBB 0xDD and accepts 0xAA 0xDD; a session with
// SwitchProcTag false plays the device side and swaps the two start bytes.

#include <cstdint>

constexpr uint8_t kMxpStartToDevice = 0xBB;
constexpr uint8_t kMxpStartFromDevice = 0xAA;
constexpr uint8_t kMxpStart2 = 0xDD;
constexpr int kMxpHeaderBytes = 5;               // start1 start2 cmd len_lo len_hi
constexpr int kMxpMaxPayload = 65534;            // largest length the packer sends
constexpr int kMxpMaxFrame = kMxpMaxPayload + 6; // header, payload and check byte
constexpr int kMxpPackBufferBytes = 65540;       // what a caller of mxp_pack provides

// Results of mxp_unpack_byte.
constexpr int kMxpGotStart2 = 0;
constexpr int kMxpAccepted = 1;
constexpr int kMxpFrameDone = 2;
constexpr int kMxpFrameBad = 3;

class MxpCodec
{
  public:
    explicit MxpCodec(bool SwitchProcTag);

    // Writes one frame to `out` (room for len + 6 bytes) and returns its length, or -1.
    int mxp_pack(char cmd, const char *payload, uint16_t len, char *out) const;

    // Feeds one received byte. On kMxpFrameDone the command, the payload (into a buffer of
    // at least kMxpMaxPayload bytes) and the length have been stored.
    int mxp_unpack_byte(char byte, char *cmd, char *payload, uint16_t *len);

  private:
    uint8_t tx_start1_;
    uint8_t tx_start2_;
    uint8_t rx_start1_;
    uint8_t rx_start2_;
    int32_t state_ = 0;
    uint16_t position_ = 0;
    uint8_t check_ = 0;
    uint8_t cmd_ = 0;
    uint8_t len_lo_ = 0;
    uint16_t length_ = 0;
    uint8_t payload_[kMxpMaxPayload];
};
