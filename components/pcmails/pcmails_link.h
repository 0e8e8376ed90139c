#pragma once
// The mail link of a session: sends a mail over the session's port, receives one within a
// time-out, and pairs a request with its confirmation (repeats, stale answers). Every mail
// sent or received goes to the session log.

#include "pcmails_frame.h"
#include "pcmails_log.h"
#include "pcmails_rx.h"
#include "serial_link.h"

#include <cstdint>

constexpr int kMailSends = 3; // sends of one request before giving up
constexpr uint32_t kMailRetransmitPauseMs = 30;

// The whole context of a session: the session record, its port and its mail receiver.
// The boot download and the flash engine work on it.
struct SessionContext : SerialSession {
    MailRxState MailRx;
};

// Logs the payload, frames it and sends it in one write. A write fault is logged and returned
// (ZP4_ERR_WRITE_PORT; 0 when sent).
int SendData(SessionContext &s, const uint8_t *payload, uint16_t length);

// Receives one mail within timeoutMs. For MAIL_OK, *payload points into the session's
// receive buffer (valid until the next RxMail of the session) and *length is its length.
// Bytes that came after the mail in the same read are kept for the next RxMail.
MailStatus RxMail(SessionContext &s, uint32_t timeoutMs, const uint8_t **payload, uint16_t *length);

// Sends the request and receives its confirmation, up to 3 sends 30 ms apart. 0 and the
// confirmation, or ZP4_ERR_COMMUNICATION_FAILED; ZP4_ERR_WRITE_PORT at once when the send
// fails or the port fails meanwhile (nothing more can reach the target). Input that arrived before a send is
// dropped. A confirmation that answers another request (the previous transaction's, or one
// of this primitive for other fields) is stale: it is logged as dropped and the wait goes
// on. Any other mail is handed back for the primitive's answer check.
int MailTransact(SessionContext &s, const uint8_t *request, uint16_t length, uint32_t timeoutMs,
                 const uint8_t **confirmation, uint16_t *confirmationLength);

// MailTransact with at most `sends` sends (1: a question asked once, without repeats).
int MailTransactSends(SessionContext &s, const uint8_t *request, uint16_t length, uint32_t timeoutMs,
                      int sends, const uint8_t **confirmation, uint16_t *confirmationLength);
