#pragma once
// The session report record: Communication writes one into a session's FIFO for every
// report of the session (message, error, time-out); its clients read it back with
// parse_session_report.
//
// Session report record (little-endian, packed):
//   0   64  port name (UTF-8), zero-terminated, zero-filled
//   64   4  kind: 0 message, 1 error, 2 time-out
//   68   1  command byte of a message
//   69   4  payload length N (0 for error and time-out)
//   73   N  payload (raw received bytes for a session in raw mode)

#include <QString>
#include <QtEndian>

#include <algorithm>
#include <cstdint>

constexpr int kReportPortNameBytes = 64;
constexpr int kReportKindOffset = 64;
constexpr int kReportCmdOffset = 68;
constexpr int kReportLenOffset = 69;
constexpr int kReportHeaderBytes = 73;

// A port name that does not fit the record's field with its zero byte could not be told
// apart from another one in a report: such a port gets no session.
inline bool report_port_name_fits(const QString &port_name)
{
    return port_name.toUtf8().size() < kReportPortNameBytes;
}

enum ReportKind : int32_t {
    kReportMessage = 0,
    kReportError = 1,
    kReportTimeout = 2,
};

struct SessionReport {
    QString port_name;
    int32_t kind = -1;
    char cmd = 0;
    int len = 0;                   // payload bytes present in the record
    const char *payload = nullptr; // points into the record
};

// False when the record is shorter than its header. A length field that claims more than
// the record holds is cut to what is there.
inline bool parse_session_report(const char *record, int size, SessionReport &out)
{
    if (record == nullptr || size < kReportHeaderBytes)
        return false;
    const auto *bytes = reinterpret_cast<const uchar *>(record);
    const int name_len = static_cast<int>(qstrnlen(record, kReportPortNameBytes));
    out.port_name = QString::fromUtf8(record, name_len);
    out.kind = qFromLittleEndian<qint32>(bytes + kReportKindOffset);
    out.cmd = record[kReportCmdOffset];
    const qint32 len = qFromLittleEndian<qint32>(bytes + kReportLenOffset);
    out.len = std::clamp(len, 0, size - kReportHeaderBytes);
    out.payload = record + kReportHeaderBytes;
    return true;
}
