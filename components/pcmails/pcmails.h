#pragma once
// The primitive operations of the mail link to the flash loader on the radio target: each
// builds its request, transacts it and checks the answer (pcmails_link.h holds the link,
// pcmails_frame.h the mail format).
//
// The primitive operations return 0 on success, ZP4_ERR_COMMUNICATION_FAILED (1) when no
// valid mail came after 3 sends, ZP4_ERR_NO_ACKNOWLEDGE (2) when the answer is the wrong
// primitive, carries a failure status or is too short for what it must carry.

#include "pcmails_link.h"

#include <cstddef>
#include <cstdint>

constexpr uint16_t kProgFlashMaxWords = 1024;

// Confirmation time-outs.
constexpr uint32_t kMailDefaultTimeoutMs = 700;
constexpr uint32_t kCrc32BaseTimeoutMs = 5000;
constexpr uint32_t kCrc32TimeoutPer64KMs = 1000;
constexpr uint32_t kJumpToAddrTimeoutMs = 5000;
constexpr uint32_t kFillMem16TimeoutMs = 1500;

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
