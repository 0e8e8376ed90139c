// Any bytes as received chunks with gaps between them, fed to the mail receive state: it must
// never store past the announced length or the largest payload, and a mail it calls good
// must carry the CRC it was sent with. Every good mail and the raw input also go through the
// mail log formatter.

#include "checksum.h"
#include "pcmails.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    MailRxState rx;
    uint64_t now = 1;
    size_t at = 0;
    // Each chunk: one byte of gap (ms), one byte of length, then that many bytes.
    while (at + 2 <= size) {
        now += data[at];
        const size_t length = data[at + 1];
        at += 2;
        const size_t n = length < size - at ? length : size - at;
        const MailStatus status = MailRxFeedChunk(rx, data + at, n, now);
        at += n;
        // A rejected length stays in the state until the next mail; only a mail in progress
        // (states 3 to 5) has a length that bounds the count.
        if (rx.State > 5 || rx.Count > kMailMaxPayload)
            std::abort();
        if (rx.State >= 3 && (rx.Count > rx.Length || rx.Length == 0 || rx.Length > kMailMaxPayload))
            std::abort();
        if (status == MAIL_OK) {
            if (rx.Length == 0 || checksum::crc16_xmodem(rx.Payload, rx.Length) != rx.RxCrc)
                std::abort();
            FormatMailLog(rx.Payload, rx.Length, kLogOn);
            FormatMailLog(rx.Payload, rx.Length, kLogOn | kDontLogLargeData);
        }
    }
    FormatMailLog(data, size, kLogOn);
    return 0;
}
