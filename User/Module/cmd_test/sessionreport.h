#pragma once
// Reading one session report record (layout in communication.h) as the workers poll it
// from their FIFO.

#include "communication.h"

#include <QString>
#include <QtEndian>

#include <algorithm>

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
    out.port_name = QString::fromLocal8Bit(record, name_len);
    out.kind = qFromLittleEndian<qint32>(bytes + kReportKindOffset);
    out.cmd = record[kReportCmdOffset];
    const qint32 len = qFromLittleEndian<qint32>(bytes + kReportLenOffset);
    out.len = std::clamp(len, 0, size - kReportHeaderBytes);
    out.payload = record + kReportHeaderBytes;
    return true;
}
