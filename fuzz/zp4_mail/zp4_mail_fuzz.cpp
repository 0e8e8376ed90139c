// Any bytes as what the radio target sends, cut into reads with pauses between them. The
// input is a list of reads: a length byte, a pause byte (milliseconds before the read), then
// that many wire bytes. Every status is one of the named mail statuses; a good mail is
// exactly the last wire bytes it was built from; a read fed whole stops where the byte-wise
// feed finds its first good mail; a byte time-out is only reported after a pause of 80 ms or
// more; the log text of any payload stays bounded. The whole input, as a payload, survives a
// frame round trip.

#include "fuzz_support.h"
#include "pcmails.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

namespace
{

bool IsStatus(MailStatus s)
{
    return s >= MAIL_INCOMPLETE && s <= MAIL_BYTE_TIMEOUT_ERROR;
}

void CheckState(const MailRxState &rx)
{
    FUZZ_REQUIRE(rx.State <= 5);
    if (rx.State >= 3) {
        FUZZ_REQUIRE(rx.Length >= 1 && rx.Length <= kMailMaxPayload);
        FUZZ_REQUIRE(rx.Count <= rx.Length);
    }
}

bool SameState(const MailRxState &a, const MailRxState &b)
{
    return a.State == b.State && a.Length == b.Length && a.Count == b.Count && a.RxCrc == b.RxCrc &&
           a.RunningCrc == b.RunningCrc && a.ByteDeadline == b.ByteDeadline &&
           std::memcmp(a.Payload, b.Payload, std::min<size_t>(a.Count, kMailRxBufferSize)) == 0;
}

// One line per mail: the name and a few fields per payload byte at most.
void CheckLogText(const uint8_t *payload, size_t length)
{
    for (uint32_t setup : {0u, kDontLogLargeData}) {
        const std::string text = FormatMailLog(payload, length, setup);
        FUZZ_REQUIRE(!text.empty());
        FUZZ_REQUIRE(text.size() <= 128 + 16 * length);
    }
}

void CheckRoundTrip(const uint8_t *data, size_t size)
{
    const uint16_t length = static_cast<uint16_t>(std::min<size_t>(size, kMailMaxPayload));
    if (length == 0)
        return;
    const std::vector<uint8_t> frame = BuildMailFrame(data, length);
    FUZZ_REQUIRE(frame.size() == length + kMailFrameOverhead);
    MailRxState rx;
    for (size_t i = 0; i < frame.size(); ++i) {
        const MailStatus s = MailRxFeedByte(rx, frame[i], 1000);
        FUZZ_REQUIRE(s == (i + 1 == frame.size() ? MAIL_OK : MAIL_INCOMPLETE));
    }
    FUZZ_REQUIRE(rx.Length == length && std::memcmp(rx.Payload, data, length) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Two receivers: one fed byte by byte, one fed each read whole (reset to the first one's
    // state at the start of every read).
    static MailRxState byteWise;
    static MailRxState chunkWise;
    static MailRxState atFirstMail;
    byteWise = MailRxState();
    std::deque<uint8_t> wire; // the most recent wire bytes, enough for the largest mail
    uint64_t now = 1000;
    uint64_t lastByteAt = 0;
    bool anyByte = false;

    size_t pos = 0;
    while (pos + 2 <= size) {
        const size_t len = std::min<size_t>(data[pos], size - pos - 2);
        now += data[pos + 1];
        const uint8_t *read = data + pos + 2;
        pos += 2 + len;

        chunkWise = byteWise;
        const MailStatus chunkStatus = MailRxFeedChunk(chunkWise, read, len, now);
        FUZZ_REQUIRE(IsStatus(chunkStatus));

        MailStatus last = MAIL_INCOMPLETE;
        bool mailSeen = false;
        atFirstMail = byteWise;
        for (size_t i = 0; i < len; ++i) {
            const uint8_t before = byteWise.State;
            const MailStatus s = MailRxFeedByte(byteWise, read[i], now);
            FUZZ_REQUIRE(IsStatus(s));
            CheckState(byteWise);
            wire.push_back(read[i]);
            if (wire.size() > kMailMaxPayload + kMailFrameOverhead)
                wire.pop_front();
            if (s == MAIL_BYTE_TIMEOUT_ERROR)
                FUZZ_REQUIRE(before != 0 && anyByte && now - lastByteAt >= kMailByteTimeoutMs);
            if (s == MAIL_LENGTH_ERROR)
                FUZZ_REQUIRE(byteWise.Length == 0 || byteWise.Length > kMailMaxPayload);
            if (s == MAIL_OK) {
                const std::vector<uint8_t> frame = BuildMailFrame(byteWise.Payload, byteWise.Length);
                FUZZ_REQUIRE(frame.size() <= wire.size());
                FUZZ_REQUIRE(
                    std::equal(frame.begin(), frame.end(), wire.end() - static_cast<long>(frame.size())));
                CheckLogText(byteWise.Payload, byteWise.Length);
                if (!mailSeen) {
                    mailSeen = true;
                    atFirstMail = byteWise;
                }
            }
            lastByteAt = now;
            anyByte = true;
            last = s;
            if (!mailSeen)
                atFirstMail = byteWise;
        }
        // A whole read ends at its first good mail, else with the status of its last byte.
        FUZZ_REQUIRE(chunkStatus == (mailSeen ? MAIL_OK : last));
        FUZZ_REQUIRE(SameState(chunkWise, atFirstMail));
    }

    CheckLogText(data, size);
    CheckRoundTrip(data, size);
    return 0;
}
