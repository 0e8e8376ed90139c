// Any bytes as one chunk the headset tool receives from the radio module's flash loader. The
// first 0x46 whose length is below 256 is the mail that is tried (a longer one does not start
// a mail): the unpacker finds exactly that mail, calls it good only with a matching CRC and
// never takes more than the 255-byte payload. Dropping the bytes it reports as used loses no
// mail that more bytes could still complete. A mail built from the input is found behind bytes
// that hold no 0x46.

#include "checksum.h"
#include "fuzz_support.h"
#include "zekmail.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

constexpr uint8_t kStart = 0x46;

struct Expected {
    ZekUnpack result = ZekUnpack::Incomplete;
    size_t at = 0; // where the tried mail starts
    size_t len = 0;
};

// The unpacking rules, step by step.
Expected Model(const uint8_t *data, size_t count)
{
    Expected e;
    for (size_t i = 0; i < count; ++i) {
        if (data[i] != kStart)
            continue;
        if (i + 3 > count)
            return e;
        const size_t len = data[i + 1] | data[i + 2] << 8;
        if (len > static_cast<size_t>(ZekMail::kMaxPayload)) {
            i += 2; // the 0x46 and its two length bytes are skipped
            continue;
        }
        if (i + 5 + len > count)
            return e;
        const uint16_t crc = static_cast<uint16_t>(data[i + 3 + len] | data[i + 4 + len] << 8);
        e.result = checksum::crc16_xmodem(data + i + 3, len) == crc ? ZekUnpack::Complete : ZekUnpack::BadCrc;
        e.at = i;
        e.len = len;
        return e;
    }
    return e;
}

// The unpacker on exactly these bytes, so that a read past them is seen.
ZekUnpack Unpack(const uint8_t *data, size_t count, ZekMail &mail, int &used)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[count + 1]);
    std::memcpy(copy.get(), data, count);
    return zek_unpack(copy.get(), static_cast<int>(count), mail, used);
}

void Check(const uint8_t *data, size_t count)
{
    ZekMail mail;
    int used = -1;
    const ZekUnpack r = Unpack(data, count, mail, used);
    const Expected e = Model(data, count);
    FUZZ_REQUIRE(r == e.result);
    FUZZ_REQUIRE(used >= 0 && static_cast<size_t>(used) <= count);
    ZekMail again;
    FUZZ_REQUIRE(unpack_zek_mail(data, static_cast<int>(count), again) == (r == ZekUnpack::Complete));
    if (r != ZekUnpack::Incomplete) {
        FUZZ_REQUIRE(static_cast<size_t>(used) == e.at + 5 + e.len);
        FUZZ_REQUIRE(mail.len == e.len && mail.start == kStart);
        FUZZ_REQUIRE(std::memcmp(mail.payload, data + e.at + 3, e.len) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Check(data, size);

    // The first half as one chunk: if it holds no mail yet, the bytes it may drop hold none of
    // the mail the whole input gives.
    const size_t half = size / 2;
    ZekMail mail;
    int used = 0;
    if (Unpack(data, half, mail, used) == ZekUnpack::Incomplete) {
        ZekMail whole;
        ZekMail rest;
        int u1 = 0;
        int u2 = 0;
        const ZekUnpack a = Unpack(data, size, whole, u1);
        const ZekUnpack b = Unpack(data + used, size - static_cast<size_t>(used), rest, u2);
        FUZZ_REQUIRE(a == b);
        if (a != ZekUnpack::Incomplete) {
            FUZZ_REQUIRE(whole.len == rest.len && std::memcmp(whole.payload, rest.payload, whole.len) == 0);
            FUZZ_REQUIRE(u1 == u2 + used);
        }
    }

    // The input as a payload, framed, behind the input's bytes other than 0x46.
    const size_t len = std::min<size_t>(size, ZekMail::kMaxPayload);
    std::vector<uint8_t> chunk;
    for (size_t i = 0; i < size; ++i)
        if (data[i] != kStart)
            chunk.push_back(data[i]);
    const size_t at = chunk.size();
    const uint16_t crc = checksum::crc16_xmodem(data, len);
    chunk.insert(chunk.end(), {kStart, static_cast<uint8_t>(len), 0});
    chunk.insert(chunk.end(), data, data + len);
    chunk.insert(chunk.end(), {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)});
    FUZZ_REQUIRE(Unpack(chunk.data(), chunk.size(), mail, used) == ZekUnpack::Complete);
    FUZZ_REQUIRE(mail.len == len && std::memcmp(mail.payload, data, len) == 0);
    FUZZ_REQUIRE(static_cast<size_t>(used) == at + 5 + len);
    return 0;
}
