// Any bytes as one session report record, as a worker reads it from its FIFO (layout in
// communication.h). A record shorter than its 73-byte header is refused. Otherwise the port
// name is the text of the 64-byte name field up to its first zero (never beyond the field),
// kind and length are the little-endian fields at 64 and 69, the command the byte at 68, the
// payload starts right after the header, and a length that claims more than the record holds
// (or less than nothing) is cut to what is there. A record written from those fields again
// reads back the same.

#include "fuzz_support.h"
#include "sessionreport.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstring>
#include <memory>

namespace
{

int32_t Le32(const uint8_t *p)
{
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

void PutLe32(char *p, int32_t v)
{
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<char>(u >> (8 * i));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    // A buffer of the record's own size, so that a read past it is a fault.
    std::unique_ptr<char[]> record(new char[size + 1]);
    std::memcpy(record.get(), data, size);
    const int n = static_cast<int>(size);

    SessionReport report;
    const bool ok = parse_session_report(record.get(), n, report);
    FUZZ_REQUIRE(ok == (n >= kReportHeaderBytes));
    FUZZ_REQUIRE(!parse_session_report(nullptr, n, report));
    if (!ok)
        return 0;

    const void *zero = std::memchr(data, 0, kReportPortNameBytes);
    const int name_len =
        zero ? static_cast<int>(static_cast<const uint8_t *>(zero) - data) : kReportPortNameBytes;
    FUZZ_REQUIRE(report.port_name == QString::fromLocal8Bit(record.get(), name_len));
    FUZZ_REQUIRE(report.kind == Le32(data + kReportKindOffset));
    FUZZ_REQUIRE(report.cmd == static_cast<char>(data[kReportCmdOffset]));
    const int32_t claimed = Le32(data + kReportLenOffset);
    const int room = n - kReportHeaderBytes;
    FUZZ_REQUIRE(report.len == (claimed < 0 ? 0 : claimed > room ? room : claimed));
    FUZZ_REQUIRE(report.payload == record.get() + kReportHeaderBytes);

    // Written again from what was read, as the registry writes a record.
    const QByteArray name = report.port_name.toLocal8Bit();
    char header[kReportHeaderBytes] = {};
    std::memcpy(header, name.constData(),
                std::min<size_t>(static_cast<size_t>(name.size()), kReportPortNameBytes));
    PutLe32(header + kReportKindOffset, report.kind);
    header[kReportCmdOffset] = report.cmd;
    PutLe32(header + kReportLenOffset, report.len);
    QByteArray again(header, kReportHeaderBytes);
    again.append(report.payload, report.len);
    SessionReport back;
    FUZZ_REQUIRE(parse_session_report(again.constData(), again.size(), back));
    FUZZ_REQUIRE(back.kind == report.kind && back.cmd == report.cmd && back.len == report.len);
    FUZZ_REQUIRE(std::memcmp(back.payload, report.payload, static_cast<size_t>(report.len)) == 0);
    return 0;
}
