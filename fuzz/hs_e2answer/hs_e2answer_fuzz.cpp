// Any bytes as what a headset sends back after the configuration command 0xE2, through the
// tool's MXP receiver and the answer hand-over of the command client (at most its 10-byte
// answer buffer). The configuration counts as confirmed exactly when the first 0xE2 frame the
// receiver delivers holds at least one payload byte and that byte is 0; such a frame is the
// last bytes of the line up to that moment, with its header, length and XOR check; frames
// of other commands before it are passed over, as the client does.

#include "fuzz_support.h"
#include "mxpcodec.h"
#include "test.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    MxpCodec receiver(true);
    std::unique_ptr<char[]> payload(new char[kMxpMaxPayload]);
    for (size_t i = 0; i < size; ++i) {
        char cmd = 0;
        uint16_t len = 0;
        if (receiver.mxp_unpack_byte(static_cast<char>(data[i]), &cmd, payload.get(), &len) != kMxpFrameDone)
            continue;
        if (static_cast<uint8_t>(cmd) != Test::kCmdSetCountryCode)
            continue;
        // The frame is the last len + 6 bytes received.
        const size_t frame = static_cast<size_t>(len) + 6;
        FUZZ_REQUIRE(frame <= i + 1);
        const uint8_t *f = data + i + 1 - frame;
        FUZZ_REQUIRE(f[0] == kMxpStartFromDevice && f[1] == kMxpStart2 && f[2] == Test::kCmdSetCountryCode);
        FUZZ_REQUIRE((f[3] | f[4] << 8) == len);
        uint8_t check = 0;
        for (size_t k = 0; k + 1 < frame; ++k)
            check ^= f[k];
        FUZZ_REQUIRE(check == f[frame - 1]);
        FUZZ_REQUIRE(std::memcmp(payload.get(), f + 5, len) == 0);

        // Handed over as the client does: the bytes that fit its answer buffer.
        const int count = std::min<int>(len, Test::kAnswerSize);
        std::unique_ptr<char[]> answer(new char[Test::kAnswerSize]);
        std::memcpy(answer.get(), payload.get(), static_cast<size_t>(count));
        const bool confirmed = Test::country_code_confirmed(answer.get(), count);
        FUZZ_REQUIRE(confirmed == (len >= 1 && f[5] == 0));
        FUZZ_REQUIRE(!Test::country_code_confirmed(answer.get(), -1));
        return 0;
    }
    return 0;
}
