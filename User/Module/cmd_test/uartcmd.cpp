#include "uartcmd.h"

#include "communication.h"
#include "logline.h"
#include "sessionreport.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstring>

namespace
{
constexpr int kIdleSleepMs = 1;
} // namespace

UartCmd::UartCmd(QObject *parent) : QObject(parent)
{
    LOG_TRACE() << "Construct!";
}

// A send_cmd closes its own session on every path; a session can only be left over when
// the thread died inside a transaction. Only that session of our own is removed: deleting
// every session on the port by name would also hit another module's session on it.
UartCmd::~UartCmd()
{
    LOG_TRACE() << "Deconstruct! ComName: " << port_name;
    if (session != nullptr)
        Communication::get_instance()->del_session(session);
    Communication::get_instance()->delete_fifo(fifo_name());
}

void UartCmd::set_com(const QString &name, bool switch_proc_tag)
{
    port_name = name;
    SwitchProcTag = switch_proc_tag;
    LOG_TRACE() << "Set ComName: " << port_name;
}

QString UartCmd::fifo_name() const
{
    return QStringLiteral("FIFO_") + port_name;
}

int UartCmd::send_cmd(uint8_t cmd, const char *payload, int len, char *answer, int answer_size,
                      int timeout_ms)
{
    if (stop_request.load())
        return -1;
    Communication *comm = Communication::get_instance();
    session = comm->add_session(port_name, fifo_name(), SwitchProcTag);
    if (session == nullptr)
        return -1;
    answer_timer = new QTimer();
    answer_timer->setSingleShot(true);

    int result = -1;
    const QByteArray port = port_name.toLocal8Bit();
    const bool sent = Communication::write(static_cast<char>(cmd), payload, len, session, 0) != -1;
    if (sent && timeout_ms == 0) {
        // No answer is awaited: give the device its moment with the packet.
        answer_timer->start(kNoAnswerWaitMs);
        while (answer_timer->isActive() && !stop_request.load()) {
            QThread::msleep(kIdleSleepMs);
            QCoreApplication::processEvents();
        }
        result = stop_request.load() ? -1 : 0;
    } else if (sent) {
        answer_timer->start(timeout_ms);
        char record[kRecordBufferSize];
        while (!stop_request.load()) {
            if (!answer_timer->isActive()) {
                LOG_PLAIN("%s TimeOut", port.constData());
                break;
            }
            std::memset(record, 0, sizeof record);
            const int n = comm->read(record, sizeof record, kFifoReadWaitMs, session);
            SessionReport report;
            if (n <= 0 || !parse_session_report(record, n, report)) {
                QCoreApplication::processEvents();
                continue;
            }
            const QByteArray from = report.port_name.toLocal8Bit();
            if (report.kind == kReportMessage) {
                LOG_PLAIN("%s MSG, %x Cmd", from.constData(), static_cast<unsigned>(report.cmd) & 0xFFu);
                if (static_cast<uint8_t>(report.cmd) != cmd) {
                    QCoreApplication::processEvents();
                    continue;
                }
                result = 0;
                if (answer != nullptr && answer_size > 0) {
                    result = std::min(report.len, answer_size);
                    std::memcpy(answer, report.payload, static_cast<size_t>(result));
                }
                break;
            }
            if (report.kind == kReportTimeout) {
                LOG_PLAIN("%s TimeOut", from.constData());
                break;
            }
            if (report.kind == kReportError) {
                LOG_PLAIN("%s ERR", from.constData());
                break;
            }
        }
    }

    comm->del_session(session);
    session = nullptr;
    comm->delete_fifo(fifo_name());
    answer_timer->stop();
    delete answer_timer;
    answer_timer = nullptr;
    return result;
}
