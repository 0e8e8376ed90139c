#include "uartcmd.h"

#include "communication.h"
#include "logline.h"
#include "mxpexchange.h"
#include "uart.h"

#include <QTimer>

#include <algorithm>
#include <cstring>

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
    failure = FailureCause();
    session = comm->add_session(port_name, fifo_name(), SwitchProcTag);
    if (session == nullptr) {
        const UartOpenFailure open = Uart::last_open_failure();
        failure = {FailureCause::kPortOpen,
                   {port_name, open.port == port_name ? open.text : QStringLiteral("no session")}};
        return -1;
    }
    answer_timer = new QTimer();
    answer_timer->setSingleShot(true);

    // No answer timer in the session: the client's own bounds the wait.
    const MxpRequest req{session, port_name, cmd, payload, len, 0, QString()};
    int result = -1;
    if (timeout_ms == 0) {
        // No answer is awaited: give the device its moment with the packet.
        if (!mxp_send(req))
            failure = {FailureCause::kPortFailed, {port_name}};
        else
            result = wait_processing_events(kNoAnswerWaitMs, &stop_request) ? 0 : -1;
    } else {
        answer_timer->start(timeout_ms);
        ReportPoll poll;
        poll.read = session_report_reader(session, kFifoReadWaitMs);
        poll.record_size = kRecordBufferSize;
        poll.expired = [this] { return !answer_timer->isActive(); };
        poll.stop = &stop_request;
        const MxpAccept answer_of_cmd = answer_to(cmd);
        const MxpOutcome out = mxp_request(req, poll, [&](const SessionReport &report) {
            if (report.kind == kReportMessage)
                LOG_PLAIN("%s MSG, %x Cmd", report.port_name.toLocal8Bit().constData(),
                          static_cast<unsigned>(report.cmd) & 0xFFu);
            return answer_of_cmd(report);
        });
        log_unanswered(out);
        failure = out.cause;
        if (out.answered()) {
            result = 0;
            if (answer != nullptr && answer_size > 0) {
                result = std::min(out.answer.size(), answer_size);
                std::memcpy(answer, out.answer.constData(), static_cast<size_t>(result));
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
