#pragma once
// One MXP request and the wait for its answer record, for every client that sends a command
// and waits for the device: the upgrade worker, the command client and the probe. What differs
// between them (the session's answer timer, the bound of the wait, how the FIFO is polled,
// which records count as the answer) is said in the arguments, so the loop, the reading of
// the record's kind and the failure cause an operator reads are written once.

#include "failurecause.h"
#include "reportpoll.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>

enum class MxpEnd {
    Answered,   // a message record was accepted
    SendFailed, // the packet could not be written
    PortError,  // the session reported a port error
    NoAnswer,   // the session reported its answer time-out
    Expired,    // the wait's own bound (ReportPoll::expired) ran out
    Stopped,    // the stop flag was set
};

struct MxpOutcome {
    MxpEnd end = MxpEnd::Stopped;
    // The port of the record that ended the wait; the request's port when no record did.
    QString from;
    QByteArray answer; // the answer's payload
    // Unless Answered or Stopped: kPortFailed (port) or kNoAnswer (the request's label).
    FailureCause cause;

    bool answered() const { return end == MxpEnd::Answered; }
};

// Decides whether a record ends the wait; it sees every record, so it may log the ones it
// passes over.
using MxpAccept = std::function<bool(const SessionReport &report)>;

struct MxpRequest {
    void *session = nullptr;
    QString port; // names the port in a failure cause
    uint8_t cmd = 0;
    const char *payload = nullptr;
    int len = 0;
    // Armed in the session, whose time-out record then ends the wait; 0 arms nothing.
    int answer_timeout_ms = 0;
    // Names the command in a failure cause; command_name(cmd) when empty.
    QString label;
};

// A reader of the session's own FIFO for ReportPoll::read: each read waits up to wait_ms.
std::function<int(char *buf, int size)> session_report_reader(void *session, int wait_ms);

// The device's answer to cmd (a message record with that command byte), and every error and
// time-out record.
MxpAccept answer_to(uint8_t cmd);

// Writes the packet; false when it could not be written.
bool mxp_send(const MxpRequest &req);

// Polls until `accept` takes a record, the bound runs out or the stop flag is set. A record
// of an unknown kind never ends the wait.
MxpOutcome mxp_await(const MxpRequest &req, const ReportPoll &poll, const MxpAccept &accept);

// mxp_send, then mxp_await; nothing is sent once the poll's stop flag is set.
MxpOutcome mxp_request(const MxpRequest &req, const ReportPoll &poll, const MxpAccept &accept);

// The command client's and the probe's lines for a wait that ended without an answer:
// "%s TimeOut" (the session's timer or the bound) or "%s ERR", with the outcome's port.
void log_unanswered(const MxpOutcome &outcome);
