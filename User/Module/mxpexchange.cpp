/*
 * Runs one request on a session: send the packet, then poll the session's reports until one is
 * accepted, the poll expires or it is stopped. The result is a single outcome with the end
 * reached, the port, the answer bytes and, for a failure, a cause ready to be noted.
 */
#include "mxpexchange.h"

#include "communication.h"
#include "logline.h"

std::function<int(char *buf, int size)> session_report_reader(void *session, int wait_ms)
{
    return [session, wait_ms](char *buf, int size) {
        return Communication::get_instance()->read(buf, size, wait_ms, session);
    };
}

MxpAccept answer_to(uint8_t cmd)
{
    // Errors and time-outs pass whatever the command, so they end the wait as well; only messages
    // are matched. The cast keeps 0xA3 from comparing as -93 where char is signed.
    return [cmd](const SessionReport &report) {
        return report.kind != kReportMessage || static_cast<uint8_t>(report.cmd) == cmd;
    };
}

bool mxp_send(const MxpRequest &req)
{
    return Communication::write(static_cast<char>(req.cmd), req.payload, req.len, req.session,
                                req.answer_timeout_ms) != -1;
}

MxpOutcome mxp_await(const MxpRequest &req, const ReportPoll &poll, const MxpAccept &accept)
{
    const QString label = req.label.isEmpty() ? command_name(req.cmd) : req.label;
    MxpOutcome out;
    out.from = req.port;
    const PollEnd end = poll_session_reports(poll, [&](const SessionReport &report, const char *) {
        const bool known =
            report.kind == kReportMessage || report.kind == kReportError || report.kind == kReportTimeout;
        // Unknown kinds are skipped before accept is asked, so the last branch below can only be a
        // time-out.
        if (!known || !accept(report))
            return false;
        out.from = report.port_name;
        if (report.kind == kReportMessage) {
            out.end = MxpEnd::Answered;
            // Copies the bytes, so the answer does not depend on the report's buffer.
            out.answer = QByteArray(report.payload, report.len);
        } else if (report.kind == kReportError) {
            out.end = MxpEnd::PortError;
            out.cause = {FailureCause::kPortFailed, {req.port}};
        } else {
            out.end = MxpEnd::NoAnswer;
            out.cause = {FailureCause::kNoAnswer, {label}};
        }
        return true;
    });
    // Here the poll itself ran out, whereas NoAnswer means that a time-out report arrived; both
    // carry the same cause. A stop sets no cause.
    if (end == PollEnd::Expired) {
        out.end = MxpEnd::Expired;
        out.cause = {FailureCause::kNoAnswer, {label}};
    } else if (end == PollEnd::Stopped) {
        out.end = MxpEnd::Stopped;
    }
    return out;
}

MxpOutcome mxp_request(const MxpRequest &req, const ReportPoll &poll, const MxpAccept &accept)
{
    // Tested before sending, so a request that is already stopped puts nothing on the port. A null
    // stop pointer means there is no flag to check.
    if (poll.stop != nullptr && poll.stop->load())
        return MxpOutcome{MxpEnd::Stopped, req.port, {}, {}};
    if (!mxp_send(req))
        return MxpOutcome{MxpEnd::SendFailed, req.port, {}, {FailureCause::kPortFailed, {req.port}}};
    return mxp_await(req, poll, accept);
}

void log_unanswered(const MxpOutcome &outcome)
{
    // Held in a local because constData() points into it while the line is logged. Answered,
    // stopped and unsent requests log nothing here.
    const QByteArray port = outcome.from.toLocal8Bit();
    if (outcome.end == MxpEnd::NoAnswer || outcome.end == MxpEnd::Expired)
        LOG_PLAIN("%s TimeOut", port.constData());
    else if (outcome.end == MxpEnd::PortError)
        LOG_PLAIN("%s ERR", port.constData());
}
