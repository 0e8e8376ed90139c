/*
 * Turns each flash loader operation into one request mail and a check of its answer. A Request
 * collects the bytes, Transact sends them through MailTransact, and the Confirmation it fills
 * points at the received payload. Plain status answers are judged in TransactWithStatus and memory
 * reads in ReadUnits, while the version, CRC, erase, jump and flash information operations judge
 * their answers themselves. The payload sits in the session's receive state, which the next
 * transaction reuses, so results are copied out before an operation returns.
 */
#include "pcmails.h"

#include "error_codes.h"

#include <algorithm>
#include <vector>

namespace
{

constexpr uint8_t kStatusOk = 1;

// The request being built, little-endian fields.
class Request
{
  public:
    explicit Request(uint8_t primitive) { bytes_.push_back(primitive); }
    Request &U8(uint8_t v)
    {
        bytes_.push_back(v);
        return *this;
    }
    // Low byte first: U16(0x1234) appends 0x34 0x12. U32 sends its low half first, so
    // U32(0x08001234) appends 0x34 0x12 0x00 0x08.
    Request &U16(uint16_t v) { return U8(static_cast<uint8_t>(v)).U8(static_cast<uint8_t>(v >> 8)); }
    Request &U32(uint32_t v) { return U16(static_cast<uint16_t>(v)).U16(static_cast<uint16_t>(v >> 16)); }
    const std::vector<uint8_t> &Bytes() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
};

// A confirmation MailTransact handed back.
struct Confirmation {
    // Borrowed from the session's receive state, not owned: null until Transact succeeds, and
    // overwritten by a later mail. Is and Primitive read Data[0] straight away, so they are for
    // use after ZP4_SUCCESS only.
    const uint8_t *Data = nullptr;
    uint16_t Length = 0;
    PayloadView View() const { return PayloadView(Data, Length); }
    uint8_t Primitive() const { return Data[0]; }
    // The expected primitive, long enough for minLength bytes.
    bool Is(uint8_t primitive, size_t minLength) const { return Data[0] == primitive && Length >= minLength; }
};

// MailTransact on a built request. A request the target could never take (payload above
// the largest mail) is not sent and counts as no answer.
int Transact(SessionContext &s, const Request &request, uint32_t timeoutMs, Confirmation *cfm)
{
    const std::vector<uint8_t> &bytes = request.Bytes();
    // 1024 words behind 7 header bytes make exactly 2055 bytes and pass; 1025 words make 2057 and
    // are refused. The limit also keeps the size within the 16-bit cast below.
    if (bytes.size() > kMailMaxPayload)
        return ZP4_ERR_COMMUNICATION_FAILED;
    return MailTransact(s, bytes.data(), static_cast<uint16_t>(bytes.size()), timeoutMs, &cfm->Data,
                        &cfm->Length);
}

// Transacts and accepts only the matching confirmation with status 1 at statusAt.
int TransactWithStatus(SessionContext &s, const Request &request, uint32_t timeoutMs, size_t statusAt)
{
    Confirmation cfm;
    const int rc = Transact(s, request, timeoutMs, &cfm);
    if (rc != ZP4_SUCCESS)
        return rc;
    const uint8_t expected = static_cast<uint8_t>(request.Bytes()[0] + 1);
    // The mail must reach the status byte: 8 bytes when the status follows an echoed address and
    // count (offset 7), 2 when it follows the number (offset 1). The length is tested before the
    // status is read.
    if (!cfm.Is(expected, statusAt + 1) || cfm.Data[statusAt] != kStatusOk)
        return ZP4_ERR_NO_ACKNOWLEDGE;
    return ZP4_SUCCESS;
}

// Reads count units of width bytes from offset 7 of the matching confirmation.
template <typename Unit>
int ReadUnits(SessionContext &s, uint8_t primitive, uint32_t address, uint16_t count, Unit *data,
              uint32_t timeoutMs)
{
    Confirmation cfm;
    // The chained calls return a reference to the temporary Request, which lives until the whole
    // call has ended, so its bytes stay valid through every retransmit.
    const int rc = Transact(s, Request(primitive).U32(address).U16(count), timeoutMs, &cfm);
    if (rc != ZP4_SUCCESS)
        return rc;
    // A short answer fails as a whole instead of filling part of data: 4 units of 32 bits need 7 +
    // 16 = 23 bytes.
    if (!cfm.Is(static_cast<uint8_t>(primitive + 1), kMailDataAt + size_t{count} * sizeof(Unit)))
        return ZP4_ERR_NO_ACKNOWLEDGE;
    const PayloadView p = cfm.View();
    for (size_t i = 0; i < count; ++i) {
        const size_t at = kMailDataAt + i * sizeof(Unit);
        // The data starts at odd offset 7, so units are put together from bytes, which works for
        // any host alignment and byte order.
        if (sizeof(Unit) == 1)
            data[i] = static_cast<Unit>(p.U8(at));
        else if (sizeof(Unit) == 2)
            data[i] = static_cast<Unit>(p.U16(at));
        else
            data[i] = static_cast<Unit>(p.U32(at));
    }
    return ZP4_SUCCESS;
}

uint32_t ElapsedMs(SessionContext &s, uint64_t since)
{
    return static_cast<uint32_t>(s.Clock->NowMs() - since);
}

// A request of an address, a count and that many 16-bit words, answered by a status.
int WriteWords(SessionContext &s, uint8_t primitive, uint32_t address, uint16_t count, const uint16_t *words)
{
    Request request(primitive);
    request.U32(address).U16(count);
    for (size_t i = 0; i < count; ++i)
        request.U16(words[i]);
    return TransactWithStatus(s, request, kMailDefaultTimeoutMs, kMailDataAt);
}

} // namespace

uint32_t Crc32TimeoutMs(uint32_t lengthBytes)
{
    // Only whole 64 KiB blocks add time: 65535 bytes give 5000 ms, 65536 give 6000 and 1 MiB gives
    // 21000.
    return kCrc32BaseTimeoutMs + kCrc32TimeoutPer64KMs * (lengthBytes / 65536u);
}

int MailReadMem8(SessionContext &s, uint32_t address, uint16_t count, uint8_t *data)
{
    return ReadUnits(s, READ_MEM8_REQ, address, count, data, kMailDefaultTimeoutMs);
}

int MailReadMem16(SessionContext &s, uint32_t address, uint16_t count, uint16_t *data)
{
    return ReadUnits(s, READ_MEM16_REQ, address, count, data, kMailDefaultTimeoutMs);
}

int MailReadMem32(SessionContext &s, uint32_t address, uint16_t count, uint32_t *data)
{
    return ReadUnits(s, READ_MEM32_REQ, address, count, data, kMailDefaultTimeoutMs);
}

int MailWriteMem16(SessionContext &s, uint32_t address, uint16_t count, const uint16_t *data)
{
    return WriteWords(s, WRITE_MEM16_REQ, address, count, data);
}

int MailWriteMem32(SessionContext &s, uint32_t address, uint32_t value)
{
    return TransactWithStatus(s, Request(WRITE_MEM32_REQ).U32(address).U16(1).U32(value),
                              kMailDefaultTimeoutMs, kMailDataAt);
}

int MailReadSwVersion(SessionContext &s, SwVersion *version)
{
    Confirmation cfm;
    const int rc = Transact(s, Request(READ_SW_VERSION_REQ), kMailDefaultTimeoutMs, &cfm);
    if (rc != ZP4_SUCCESS)
        return rc;
    // The return code does not tell whether this branch ran; after any other answer *version keeps
    // the values it had.
    if (cfm.Is(READ_SW_VERSION_CFM, 4)) {
        version->Version = cfm.Data[1];
        version->Revision = cfm.Data[2];
        version->FlashLoaderId = cfm.Data[3];
    }
    return ZP4_SUCCESS;
}

bool MailProbeSwVersion(SessionContext &s, SwVersion *version)
{
    const uint8_t request = READ_SW_VERSION_REQ;
    Confirmation cfm;
    // One send, so silence costs a single 700 ms wait. A port failure also gives false, with
    // *version untouched.
    if (MailTransactSends(s, &request, 1, kMailDefaultTimeoutMs, 1, &cfm.Data, &cfm.Length) != ZP4_SUCCESS ||
        !cfm.Is(READ_SW_VERSION_CFM, 4))
        return false;
    version->Version = cfm.Data[1];
    version->Revision = cfm.Data[2];
    version->FlashLoaderId = cfm.Data[3];
    return true;
}

int MailWriteConfig(SessionContext &s, uint32_t firstProgWord, uint32_t secondProgWord, uint32_t offsetAddr,
                    uint8_t config)
{
    return TransactWithStatus(
        s, Request(WRITE_CONFIG_REQ).U32(firstProgWord).U32(secondProgWord).U32(offsetAddr).U8(config),
        kMailDefaultTimeoutMs, 1);
}

int MailProgFlash(SessionContext &s, uint32_t address, uint16_t count, const uint16_t *words)
{
    return WriteWords(s, PROG_FLASH_REQ, address, count, words);
}

int MailCalcCrc32(SessionContext &s, uint32_t address, uint32_t lengthBytes, uint32_t *crc32)
{
    s.CrcStartTick = s.Clock->NowMs();
    Confirmation cfm;
    const int rc =
        Transact(s, Request(CALC_CRC32_REQ).U32(address).U32(lengthBytes), Crc32TimeoutMs(lengthBytes), &cfm);
    // Added before rc is looked at, so failed transactions count too, with their retransmits and
    // pauses.
    s.AccCrcTimeMs += ElapsedMs(s, s.CrcStartTick);
    if (rc != ZP4_SUCCESS)
        return rc;
    // The number, 4 address bytes and 4 length bytes come before the CRC, which fills offsets 9 to
    // 12; hence at least 13 bytes.
    if (!cfm.Is(CALC_CRC32_CFM, 13))
        return ZP4_ERR_NO_ACKNOWLEDGE;
    *crc32 = cfm.View().U32(9);
    return ZP4_SUCCESS;
}

int MailFlashErase(SessionContext &s, uint32_t address, uint16_t eraseCommand, uint32_t timeoutMs)
{
    s.EraseStartTick = s.Clock->NowMs();
    Confirmation cfm;
    const int rc = Transact(s, Request(FLASH_ERASE_REQ).U32(address).U16(eraseCommand), timeoutMs, &cfm);
    s.AccEraseTimeMs += ElapsedMs(s, s.EraseStartTick);
    if (rc != ZP4_SUCCESS)
        return rc;
    // The status follows the number and the echoed address, at offset 5. U8 gives 0 past the end,
    // so a FLASH_ERASE_CFM that stops before its status fails as well.
    if (cfm.Primitive() == FLASH_ERASE_CFM && cfm.View().U8(5) != kStatusOk)
        return ZP4_ERR_NO_ACKNOWLEDGE;
    return ZP4_SUCCESS;
}

int MailSetBaudrate(SessionContext &s, uint32_t baudrate)
{
    return TransactWithStatus(s, Request(SET_BAUDRATE_REQ).U32(baudrate), kMailDefaultTimeoutMs, 1);
}

int MailWriteBmcReg(SessionContext &s, uint32_t registerAddress, uint16_t value)
{
    return TransactWithStatus(s, Request(WRITE_BMC_REG_REQ).U32(registerAddress).U16(value),
                              kMailDefaultTimeoutMs, 1);
}

int MailJumpToAddr(SessionContext &s, uint32_t address, uint32_t timeoutMs)
{
    Confirmation cfm;
    const int rc = Transact(s, Request(JUMP_TO_ADDR_REQ).U32(address), timeoutMs, &cfm);
    if (rc != ZP4_SUCCESS)
        return rc;
    // As in MailFlashErase, a missing status byte reads as 0 and fails.
    if (cfm.Primitive() == JUMP_TO_ADDR_CFM && cfm.View().U8(1) != kStatusOk)
        return ZP4_ERR_NO_ACKNOWLEDGE;
    return ZP4_SUCCESS;
}

int MailFillMem16(SessionContext &s, uint32_t address, uint16_t count, uint16_t value)
{
    return TransactWithStatus(s, Request(FILL_MEM16_REQ).U32(address).U16(count).U16(value),
                              kFillMem16TimeoutMs, kMailDataAt);
}

bool ParseProprietaryData(const uint8_t *cfm, size_t length, ProprietaryData *data)
{
    if (cfm == nullptr || length < kProprietaryDataBytes || cfm[0] != READ_PROPRIETARY_DATA_CFM)
        return false;
    // The primitive number stays at index 0, so the offsets in ProprietaryData are those of the
    // mail itself; bytes after the 15th are ignored.
    std::copy(cfm, cfm + kProprietaryDataBytes, data->Bytes);
    return true;
}

int MailReadProprietaryData(SessionContext &s, ProprietaryData *data)
{
    Confirmation cfm;
    const int rc = Transact(s, Request(READ_PROPRIETARY_DATA_REQ).U8(0), kMailDefaultTimeoutMs, &cfm);
    if (rc != ZP4_SUCCESS)
        return rc;
    return ParseProprietaryData(cfm.Data, cfm.Length, data) ? ZP4_SUCCESS : ZP4_ERR_NO_ACKNOWLEDGE;
}
