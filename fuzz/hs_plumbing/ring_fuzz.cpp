// Any bytes as a script of writes and reads on a message ring of any small capacity. Every
// record carries its sequence number and a body derived from it, so a reader can tell a
// record that is out of order, repeated or damaged.

#include "msgring.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

void fill(uint32_t seq, uint8_t *out, uint32_t len)
{
    for (uint32_t i = 0; i < len; ++i)
        out[i] = i < 4 ? static_cast<uint8_t>(seq >> (8 * i)) : static_cast<uint8_t>(seq * 31 + i);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint32_t capacity = 9 + ((static_cast<uint32_t>(data[0]) << 8 | data[1]) % 1024);
    auto ring = MsgRing::create(capacity, 0);
    if (!ring)
        std::abort();
    RingCursor readers[2];
    uint32_t expect_after[2] = {0, 0}; // lowest sequence number each reader may see next
    ring->place_cursor(readers[0], true);
    ring->place_cursor(readers[1], false);
    uint32_t written = 0;
    uint8_t rec[2048], buf[2048], want[2048];
    for (size_t i = 2; i + 1 < size; i += 2) {
        const uint8_t op = data[i];
        const uint32_t arg = data[i + 1];
        if ((op & 1) == 0) {
            const uint32_t len = 4 + ((op >> 1) << 4 | (arg & 0x0F)) % 1200;
            fill(written, rec, len);
            const int r = ring->write(rec, static_cast<int>(len));
            if (len + 8 > capacity) {
                if (r != -1)
                    std::abort();
                continue;
            }
            if (r != static_cast<int>(len))
                std::abort();
            ++written;
        } else {
            const int who = (op >> 1) & 1;
            const int buf_len = 1 + static_cast<int>(arg) * 8;
            const int r = ring->read(readers[who], buf, buf_len);
            if (r > buf_len || r < -1)
                std::abort();
            if (r >= 4) {
                uint32_t seq;
                std::memcpy(&seq, buf, 4);
                fill(seq, want, static_cast<uint32_t>(r));
                if (seq < expect_after[who] || seq >= written ||
                    std::memcmp(buf, want, static_cast<size_t>(r)))
                    std::abort();
                expect_after[who] = seq + 1;
            }
        }
        const RingHeader &h = ring->header();
        if (h.bytes_written - h.bytes_dropped > capacity || h.head >= capacity || h.tail >= capacity ||
            h.next_seq != written)
            std::abort();
    }
    return 0;
}
