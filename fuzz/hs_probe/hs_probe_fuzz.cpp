// Any bytes as what the port probe collects in one pass: the ports it waits for, then the
// records it reads from its FIFO. A record shorter than its header is no report; any other
// record is the report of a port that is still pending (it leaves the list, once per record)
// or a stale one (the list stays); its payload lies inside the record. An identify answer becomes a device
// record whose port field is the record's and whose texts are the payload's first 64 bytes, zero beyond it;
// the type code follows the first role ("t3947-BS", "t3947-PU", "t3947-XX") the device type text holds, and a
// text with none is refused.
//
// Input: one byte n, then n port names (a length byte and the name), then records (two
// length bytes, little-endian, and that many bytes), as many as the input holds.

#include "fuzz_support.h"
#include "uartprobe.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace
{

constexpr size_t kFieldsBytes = 64;
const char *const kRoles[] = {"t3947-BS", "t3947-PU", "t3947-XX"};

QString FieldText(const char *field, size_t size)
{
    const void *zero = std::memchr(field, 0, size);
    const size_t n = zero ? static_cast<size_t>(static_cast<const char *>(zero) - field) : size;
    return QString::fromUtf8(field, static_cast<int>(n));
}

void CheckDevInfo(const char *record, const SessionReport &report)
{
    DevInfo info;
    std::memset(&info, 0xA5, sizeof info);
    const bool known = UartProbe::dev_info_from_answer(record, report.payload, report.len, info);
    FUZZ_REQUIRE(std::memcmp(info.port_name, record, sizeof info.port_name) == 0);
    const size_t copied = std::min<size_t>(static_cast<size_t>(report.len), kFieldsBytes);
    const auto *texts = reinterpret_cast<const char *>(&info) + sizeof info.port_name;
    FUZZ_REQUIRE(std::memcmp(texts, report.payload, copied) == 0);
    for (size_t i = copied; i < kFieldsBytes; ++i)
        FUZZ_REQUIRE(texts[i] == 0);
    FUZZ_REQUIRE(dev_info_text(info.dev_type, sizeof info.dev_type) ==
                 FieldText(info.dev_type, sizeof info.dev_type));
    const QString type = FieldText(info.dev_type, sizeof info.dev_type);
    int role = -1;
    for (int r = 0; r < 3 && role < 0; ++r)
        if (type.contains(QLatin1String(kRoles[r])))
            role = r;
    FUZZ_REQUIRE(known == (role >= 0));
    if (known)
        FUZZ_REQUIRE(info.dev_type_code == role);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t at = 0;
    QStringList pending;
    if (at < size) {
        const size_t n = data[at++] % 4;
        for (size_t i = 0; i < n && at < size; ++i) {
            const size_t claimed = data[at++];
            const size_t len = std::min(claimed, size - at);
            pending << QString::fromLocal8Bit(reinterpret_cast<const char *>(data + at),
                                              static_cast<int>(len));
            at += len;
        }
    }
    while (at + 2 <= size) {
        const size_t len = std::min<size_t>(static_cast<size_t>(data[at] | data[at + 1] << 8), size - at - 2);
        at += 2;
        // Copied to a buffer of its own size, so that a read past the record is a fault.
        std::unique_ptr<char[]> record(new char[len + 1]);
        std::memcpy(record.get(), data + at, len);
        at += len;

        const QStringList before = pending;
        SessionReport report;
        if (!parse_session_report(record.get(), static_cast<int>(len), report)) {
            FUZZ_REQUIRE(len < static_cast<size_t>(kReportHeaderBytes));
            continue;
        }
        FUZZ_REQUIRE(report.payload == record.get() + kReportHeaderBytes);
        FUZZ_REQUIRE(report.len >= 0 && static_cast<size_t>(report.len) <= len - kReportHeaderBytes);
        const bool taken = UartProbe::take_report(report, pending);
        if (!taken) {
            FUZZ_REQUIRE(!before.contains(report.port_name));
            FUZZ_REQUIRE(pending == before);
        } else {
            FUZZ_REQUIRE(pending.size() == before.size() - 1);
            FUZZ_REQUIRE(pending.count(report.port_name) == before.count(report.port_name) - 1);
        }
        if (taken && report.kind == kReportMessage)
            CheckDevInfo(record.get(), report);
    }
    return 0;
}
