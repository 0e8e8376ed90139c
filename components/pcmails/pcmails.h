#pragma once
// The mail link to the flash loader running on the radio target. A mail is
//   0x46, payload length (16 bits, low byte first), payload, CRC-16/XMODEM of the payload
//   (low byte first),
// and the first payload byte names the primitive. Every request (_REQ, number n) is answered
// by one confirmation (_CFM, number n + 1). Every mail sent or received goes to the session
// log in readable form.
//
// The primitive operations return 0 on success, ZP4_ERR_COMMUNICATION_FAILED (1) when no
// valid mail came after 3 sends, ZP4_ERR_NO_ACKNOWLEDGE (2) when the answer is the wrong
// primitive, carries a failure status or is too short for what it must carry.

#include "serial_link.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint8_t kMailHeader = 0x46;       // 'F'
constexpr size_t kMailFrameOverhead = 5;    // header, 2 length bytes, 2 CRC bytes
constexpr uint32_t kMailByteTimeoutMs = 80; // most silence allowed between bytes of one mail
constexpr int kMailSends = 3;               // sends of one request before giving up
constexpr uint32_t kMailRetransmitPauseMs = 30;
constexpr uint16_t kProgFlashMaxWords = 1024;

// Confirmation time-outs.
constexpr uint32_t kMailDefaultTimeoutMs = 700;
constexpr uint32_t kCrc32BaseTimeoutMs = 5000;
constexpr uint32_t kCrc32TimeoutPer64KMs = 1000;
constexpr uint32_t kJumpToAddrTimeoutMs = 5000;
constexpr uint32_t kFillMem16TimeoutMs = 1500;

enum MailPrimitive : uint8_t {
    FIRST_PRIMITIVE = 0,
    READ_MEM8_REQ = 1,
    READ_MEM8_CFM = 2,
    READ_MEM16_REQ = 3,
    READ_MEM16_CFM = 4,
    READ_MEM32_REQ = 5,
    READ_MEM32_CFM = 6,
    WRITE_MEM8_REQ = 7,
    WRITE_MEM8_CFM = 8,
    WRITE_MEM16_REQ = 9,
    WRITE_MEM16_CFM = 10,
    WRITE_MEM32_REQ = 11,
    WRITE_MEM32_CFM = 12,
    READ_SW_VERSION_REQ = 13,
    READ_SW_VERSION_CFM = 14,
    WRITE_CONFIG_REQ = 15,
    WRITE_CONFIG_CFM = 16,
    PROG_FLASH_REQ = 17,
    PROG_FLASH_CFM = 18,
    CALC_CRC32_REQ = 19,
    CALC_CRC32_CFM = 20,
    FLASH_ERASE_REQ = 21,
    FLASH_ERASE_CFM = 22,
    SET_BAUDRATE_REQ = 23,
    SET_BAUDRATE_CFM = 24,
    WRITE_BMC_REG_REQ = 25,
    WRITE_BMC_REG_CFM = 26,
    JUMP_TO_ADDR_REQ = 27,
    JUMP_TO_ADDR_CFM = 28,
    FILL_MEM16_REQ = 29,
    FILL_MEM16_CFM = 30,
    READ_PROPRIETARY_DATA_REQ = 31,
    READ_PROPRIETARY_DATA_CFM = 32,
    READ_PROG_MEM16_REQ = 33,
    READ_PROG_MEM16_CFM = 34,
    LAST_PRIMITIVE = 35,
};

// Name of a primitive as the log prints it (some padded with blanks to 15 characters);
// nullptr for 0 and 35 to 255.
const char *MailPrimitiveName(uint8_t primitive);

// Largest mail payload the receiver accepts (7 header bytes + 1024 words of PROG_FLASH_REQ)
// and the size of the receive buffer.
constexpr uint16_t kMailMaxPayload = 2055;
constexpr size_t kMailRxBufferSize = 2060;
// A request's number and the fields its confirmation repeats (CALC_CRC32_REQ: address and length).
constexpr size_t kMailEchoBytes = 9;

// Receive state of the mail link, fed one byte at a time.
struct MailRxState {
    uint8_t Payload[kMailRxBufferSize] = {};
    uint8_t State = 0;         // 0..5: header, length low, length high, payload, CRC low, CRC high
    uint16_t Length = 0;       // announced payload length
    uint16_t Count = 0;        // payload bytes received
    uint16_t RxCrc = 0;        // CRC received with the mail
    uint16_t RunningCrc = 0;   // CRC over the payload bytes so far
    uint64_t ByteDeadline = 0; // millisecond tick by which the next byte of a mail must come
    // The previous transaction's request, as far as a confirmation repeats it (number,
    // address, count or length): its confirmation coming late is stale, not an answer.
    uint8_t LastRequest[kMailEchoBytes] = {};
    uint8_t LastRequestLength = 0;
    // Bytes read after the last complete mail, fed first to the next receive.
    uint8_t Pending[kMailRxBufferSize] = {};
    uint16_t PendingLength = 0;
};

// The whole context of a session: the session record, its port and its mail receiver.
// The boot download and the flash engine work on it.
struct SessionContext : SerialSession {
    MailRxState MailRx;
};

// Status of the receive state machine after a byte or a chunk.
enum MailStatus : int {
    MAIL_INCOMPLETE = 0,
    MAIL_OK = 1,
    MAIL_HEADER_ERROR = 2,
    MAIL_LENGTH_ERROR = 3,
    MAIL_CRC_ERROR = 4,
    MAIL_BYTE_TIMEOUT_ERROR = 5,
};

// The module path the error lines of the mail log name.
extern const char *const kMailModulePath;

// The whole frame of a mail with this payload.
std::vector<uint8_t> BuildMailFrame(const uint8_t *payload, uint16_t length);

// Feeds one byte, received at tick nowMs, to the receive state. MAIL_OK means rx.Payload holds
// a complete mail of rx.Length bytes with a good CRC.
MailStatus MailRxFeedByte(MailRxState &rx, uint8_t byte, uint64_t nowMs);

// Feeds a received chunk; the status is the one of its last byte, except that a complete
// good mail ends the chunk. *used (when given) gets the bytes fed: the rest follow the mail.
MailStatus MailRxFeedChunk(MailRxState &rx, const uint8_t *data, size_t length, uint64_t nowMs,
                           size_t *used = nullptr);

// The mail log text of a payload after the time prefix: the name, a blank and the fields,
// or the unknown-primitive line. mailLogSetup decides DontLogLargeData. Fields the payload
// is too short for read as 0; data lists stop at the end of the payload.
std::string FormatMailLog(const uint8_t *payload, size_t length, uint32_t mailLogSetup);

// Writes one mail log line (time-stamped) for the payload.
void LogMail(SessionContext &s, const uint8_t *payload, size_t length);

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

// True when the mail cfm is the confirmation of request: the next primitive number, with
// the fields the confirmation repeats (address and count or length, RequestID) equal.
bool MailConfirms(const uint8_t *request, size_t requestLength, const uint8_t *cfm, size_t cfmLength);

// Time-out of CALC_CRC32_REQ for a range of lengthBytes.
uint32_t Crc32TimeoutMs(uint32_t lengthBytes);

// Primitive operations. Counts are in the units of the primitive (bytes, 16-bit or 32-bit
// words); data buffers hold count units.
int MailReadMem8(SessionContext &s, uint32_t address, uint16_t count, uint8_t *data);
int MailReadMem16(SessionContext &s, uint32_t address, uint16_t count, uint16_t *data);
int MailReadMem32(SessionContext &s, uint32_t address, uint16_t count, uint32_t *data);
int MailWriteMem16(SessionContext &s, uint32_t address, uint16_t count, const uint16_t *data);
int MailWriteMem32(SessionContext &s, uint32_t address, uint32_t value);

struct SwVersion {
    uint8_t Version = 0;
    uint8_t Revision = 0;
    uint8_t FlashLoaderId = 0;
};
// Any answer counts; *version is only filled from a READ_SW_VERSION_CFM.
int MailReadSwVersion(SessionContext &s, SwVersion *version);

// One READ_SW_VERSION_REQ, sent once: true when a READ_SW_VERSION_CFM answers it. Asks
// whether a flash loader runs on the line without the retransmits of a transaction.
bool MailProbeSwVersion(SessionContext &s, SwVersion *version);

int MailWriteConfig(SessionContext &s, uint32_t firstProgWord, uint32_t secondProgWord, uint32_t offsetAddr,
                    uint8_t config);
// At most kProgFlashMaxWords words.
int MailProgFlash(SessionContext &s, uint32_t address, uint16_t count, const uint16_t *words);
// Adds the time spent to the session's accumulated CRC time.
int MailCalcCrc32(SessionContext &s, uint32_t address, uint32_t lengthBytes, uint32_t *crc32);
// Adds the time spent to the session's accumulated erase time. Only a FLASH_ERASE_CFM with a
// failure status fails; an answer with another number counts as success.
int MailFlashErase(SessionContext &s, uint32_t address, uint16_t eraseCommand, uint32_t timeoutMs);
int MailSetBaudrate(SessionContext &s, uint32_t baudrate);
int MailWriteBmcReg(SessionContext &s, uint32_t registerAddress, uint16_t value);
// Only a JUMP_TO_ADDR_CFM with a failure status fails.
int MailJumpToAddr(SessionContext &s, uint32_t address, uint32_t timeoutMs = kJumpToAddrTimeoutMs);
int MailFillMem16(SessionContext &s, uint32_t address, uint16_t count, uint16_t value);

// The first bytes of READ_PROPRIETARY_DATA_CFM for RequestID 0.
constexpr size_t kProprietaryDataBytes = 15;
struct ProprietaryData {
    uint8_t Bytes[kProprietaryDataBytes] = {}; // the confirmation as received
    uint8_t RequestId() const { return Bytes[1]; }
    uint8_t MaxFreqSingle() const { return Bytes[2]; }
    uint8_t MaxFreqQuad() const { return Bytes[3]; }
    uint8_t Manufacturer() const { return Bytes[4]; }
    uint16_t DeviceId() const { return static_cast<uint16_t>(Bytes[5] | Bytes[6] << 8); }
    uint32_t TotalSize() const { return Le32(7); }
    uint32_t SectorSize() const { return Le32(11); }

  private:
    uint32_t Le32(size_t at) const
    {
        return static_cast<uint32_t>(Bytes[at]) | static_cast<uint32_t>(Bytes[at + 1]) << 8 |
               static_cast<uint32_t>(Bytes[at + 2]) << 16 | static_cast<uint32_t>(Bytes[at + 3]) << 24;
    }
};
// The flash information answer: true when the mail is a READ_PROPRIETARY_DATA_CFM of at
// least kProprietaryDataBytes bytes, whose first kProprietaryDataBytes go into *data.
bool ParseProprietaryData(const uint8_t *cfm, size_t length, ProprietaryData *data);
// Always RequestID 0.
int MailReadProprietaryData(SessionContext &s, ProprietaryData *data);
