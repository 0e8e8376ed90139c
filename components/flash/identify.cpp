/*
 * Reads a chip's identification registers, logs them as text and sends the flash loader the
 * WRITE_CONFIG_REQ that fits how the flash is attached. IdentifyAndConfigure picks a routine by
 * target type; the routine reads the registers into a block indexed by register offset, reports it
 * and then writes the configuration. IdentificationLines turns such a block into text without
 * touching the target. The first failed mail ends a routine, so no configuration follows a failed
 * read. The patch code runner and the SC14480 flash size query work on the session independently
 * of this path.
 */
#include "flash_info.h"

#include "error_codes.h"
#include "pcmails.h"
#include "session_report.h"
#include "target_types.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace
{

// Where the QSPI flash loader of the session's type maps its flash: its WRITE_CONFIG_REQ
// OffsetAddr.
uint32_t QspiFlashStart(const SessionContext &s)
{
    // The type must have a row, as the result is used without a test. The routines that call this
    // are reached only through the type cases of IdentifyAndConfigure.
    return TargetTypeFacts(s.Options.Target)->FlashStart;
}

// Identification registers.
constexpr uint32_t kBmcIdBase = 0xFFFBF8;    // types 4, 5, 6, 9
constexpr uint32_t kMipsIdBase = 0xBFE02800; // type 11
constexpr uint32_t kDa14IdBase = 0x40103200; // types 12, 13

// External bus set-up of the SC14450 for the flash's chip select.
constexpr uint32_t kSc14450ChipSelectSizeReg = 0xFF0054;
constexpr uint32_t kSc14450ChipSelectBaseReg = 0xFF0014;

// WRITE_CONFIG_REQ values.
constexpr uint8_t kConfigInternalFlash = 0;
constexpr uint8_t kConfigParallelFlash = 1;
constexpr uint8_t kConfigQspiFlash = 3;
// Equal to the unlock offsets that flash_info.cpp uses on a parallel flash. The QSPI routines send
// 0 for both.
constexpr uint32_t kFirstProgWord = 0xAAAA;
constexpr uint32_t kSecondProgWord = 0x5554;

int ReadByte(SessionContext &s, uint32_t address, uint8_t &value)
{
    return MailReadMem8(s, address, 1, &value);
}

// count bytes from address on; text gets them as a NUL-terminated string.
int ReadBytes(SessionContext &s, uint32_t address, uint8_t *bytes, int count)
{
    // One read request per byte. After a failure the bytes already read stay in the buffer, so the
    // callers return on an error code without using it.
    for (int i = 0; i < count; ++i) {
        const int rc = ReadByte(s, address + static_cast<uint32_t>(i), bytes[i]);
        if (rc != ZP4_SUCCESS)
            return rc;
    }
    return ZP4_SUCCESS;
}

// A register byte shown as a character: printable ASCII as it is, anything else as '.', so
// that a chip's odd answer never breaks or cuts a log line.
char Shown(uint8_t b)
{
    return b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
}

// From writes three characters and c[3] keeps its initial 0, so c is always a terminated string.
struct Text3 {
    char c[4] = {};
    void From(const uint8_t *b)
    {
        for (int i = 0; i < 3; ++i)
            c[i] = Shown(b[i]);
    }
};

// The attribute lets the compiler check the arguments against the format. GCC does not accept it
// after the declarator of a definition, hence the separate declaration.
std::string Line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Line(const char *fmt, ...)
{
    char text[128];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have, which can exceed the buffer: 200 is
    // cut to the 127 characters that are there. A negative result gives an empty line.
    return std::string(text, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof text - 1));
}

// The lines into the log; the type's text also goes into the run's facts.
void Report(SessionContext &s, uint32_t target, const uint8_t (&regs)[kIdRegisterBytes])
{
    Text3 type;
    type.From(regs);
    s.Facts.Chip = type.c;
    // The line goes through "%s" because a chip byte may show as '%', which would be taken for a
    // conversion if the line itself were the format.
    for (const std::string &line : IdentificationLines(target, regs))
        ReportText(s, "%s", line.c_str());
}

const char *Sc14480RevisionName(uint8_t rev)
{
    switch (rev) {
    case 0x10:
        return "AxM";
    case 0x1C:
        return "AxL";
    case 0x20:
        return "BxM";
    case 0x2C:
        return "BxL";
    default:
        return "???";
    }
}

// The same ID means different things per variant: 0x03 is 3.5 Mbit ROM for '0' and 3 Mbit for the
// other. The second table serves '1', as the caller lets only these two variants through.
const char *Sc14480MemSizeText(char variant, uint8_t id)
{
    if (variant == '0') {
        switch (id) {
        case 0x00:
            return "No FLASH/19.5kbyte ROM";
        case 0x02:
            return "No FLASH/2 or 2.6 Mbit ROM";
        case 0x03:
            return "No FLASH/3.5 Mbit ROM";
        case 0x05:
            return "No FLASH/5 Mbit ROM";
        case 0x50:
            return "5 Mbit FLASH/No ROM";
        default:
            return "???";
        }
    }
    switch (id) {
    case 0x03:
        return "No FLASH/3Mbit ROM";
    case 0x06:
        return "No FLASH/6 Mbit ROM";
    case 0x60:
        return "6Mbit FLASH/No ROM";
    default:
        return "???";
    }
}

// Bytes of internal flash that MEM_SIZE_ID names for the variant; 0 for a part without flash.
uint32_t Sc14480FlashBytes(char variant, uint8_t id)
{
    // One Mbit is 2^20 bits, or 0x20000 bytes, so the two flash parts come to 0xA0000 and 0xC0000
    // bytes.
    constexpr uint32_t kMbitBytes = 0x20000;
    if (variant == '0' && id == 0x50)
        return 5 * kMbitBytes;
    if (variant == '1' && id == 0x60)
        return 6 * kMbitBytes;
    // An unknown variant or ID gives 0 as well, so 0 does not prove that the part was recognised.
    return 0;
}

const char *Sc14480FlashGeneration(uint8_t test1)
{
    switch (test1) {
    case 0x11:
        return "ES6";
    case 0x12:
        return "ES7";
    case 0x13:
        return "ES8";
    default:
        return "ES?";
    }
}

int IdentifySc14480(SessionContext &s, uint32_t start)
{
    uint8_t r[kIdRegisterBytes] = {}; // 0xFFFBF8 .. 0xFFFBFF
    int rc = ReadBytes(s, kBmcIdBase, r, 7);
    // The last register only exists on the variant that reports three configuration bytes.
    if (rc == ZP4_SUCCESS && r[2] == '1')
        rc = ReadByte(s, kBmcIdBase + 7, r[7]);
    if (rc != ZP4_SUCCESS)
        return rc;
    // The report comes before the configuration write, so the log names the chip even when that
    // write fails.
    Report(s, SC14480_BMC, r);
    return MailWriteConfig(s, kFirstProgWord, kSecondProgWord, start, kConfigInternalFlash);
}

// The smallest d (1..17) with start + size below 2^(15 + d): the chip select's size field.
uint32_t Sc14450ChipSelectSizeCode(uint32_t start, uint32_t size)
{
    // The sum is made in 64 bits, as start + size could wrap in 32. The comparison is strict: an
    // end of 0x100000 is not below 2^20, so d = 5 fails and the code is 6, while 0xFFFFF gives 5.
    const uint64_t end = static_cast<uint64_t>(start) + size;
    for (uint32_t d = 1; d < 17; ++d)
        if (end < (1ull << (15 + d)))
            return d;
    // Covers an end of 2^31 and above, where none of the 16 tries fits.
    return 17;
}

int IdentifySc14450(SessionContext &s, uint32_t start, uint32_t size)
{
    uint8_t r[kIdRegisterBytes] = {};
    int rc = ReadBytes(s, kBmcIdBase, r, 8);
    if (rc != ZP4_SUCCESS)
        return rc;
    Report(s, SC14450_EXT_FLASH_BMC, r);
    rc = MailWriteConfig(s, kFirstProgWord, kSecondProgWord, start, kConfigParallelFlash);
    // The chip select is set up only after the configuration was accepted, size first and base
    // second. With size code 6 the value written is 0x46.
    if (rc == ZP4_SUCCESS)
        rc = MailWriteMem32(s, kSc14450ChipSelectSizeReg, 0x40 + Sc14450ChipSelectSizeCode(start, size));
    // Only the upper 16 bits of the start go into the base register: 0x00F12345 becomes
    // 0x00F10000.
    if (rc == ZP4_SUCCESS)
        rc = MailWriteMem32(s, kSc14450ChipSelectBaseReg, start & 0xFFFF0000u);
    return rc;
}

int IdentifySc14441(SessionContext &s)
{
    uint8_t r[kIdRegisterBytes] = {};
    const int rc = ReadBytes(s, kBmcIdBase, r, 8);
    if (rc != ZP4_SUCCESS)
        return rc;
    Report(s, SC14441_EXT_QSPI_FLASH_BMC, r);
    // The QSPI routines send the flash start from the type's row; the start address of the run is
    // not used for them.
    return MailWriteConfig(s, 0, 0, QspiFlashStart(s), kConfigQspiFlash);
}

int IdentifySc14452(SessionContext &s, uint32_t start)
{
    uint8_t r[kIdRegisterBytes] = {};
    // Five registers are enough, since the lines of this type use only r[0] .. r[4].
    const int rc = ReadBytes(s, kBmcIdBase, r, 5);
    if (rc != ZP4_SUCCESS)
        return rc;
    Report(s, SC14452_EXT_FLASH_BMC, r);
    return MailWriteConfig(s, kFirstProgWord, kSecondProgWord, start, kConfigParallelFlash);
}

// The type at +0, the revision at +4 and the configuration at +5; +3 is not read.
int IdentifyMips(SessionContext &s)
{
    uint8_t r[kIdRegisterBytes] = {};
    int rc = ReadBytes(s, kMipsIdBase, r, 3);
    // Stored from r + 4 on, so an index still equals the register's offset, as IdentificationLines
    // expects; r[3] stays 0.
    if (rc == ZP4_SUCCESS)
        rc = ReadBytes(s, kMipsIdBase + 4, r + 4, 4);
    if (rc != ZP4_SUCCESS)
        return rc;
    Report(s, SC14MIPS_QSPI_FLASH_BMC, r);
    return MailWriteConfig(s, 0, 0, QspiFlashStart(s), kConfigQspiFlash);
}

// Serves two target types, so the type is passed in and the report uses the lines of the one
// selected.
int IdentifyDa14(SessionContext &s, uint32_t target)
{
    uint8_t r[kIdRegisterBytes] = {};
    const int rc = ReadBytes(s, kDa14IdBase, r, 5);
    if (rc != ZP4_SUCCESS)
        return rc;
    Report(s, target, r);
    return MailWriteConfig(s, 0, 0, QspiFlashStart(s), kConfigQspiFlash);
}

} // namespace

std::vector<std::string> IdentificationLines(uint32_t target, const uint8_t (&r)[kIdRegisterBytes])
{
    std::vector<std::string> lines;
    Text3 type;
    type.From(r);
    switch (target) {
    case SC14480_BMC: {
        lines.push_back(Line("DEVICE TYPE = %s", type.c));
        const char variant = type.c[2];
        // The third character of the device type decides what the registers after it mean. For an
        // unknown variant only the device type line is returned.
        if (variant != '0' && variant != '1')
            break;
        lines.push_back(Line("MEM_SIZE_ID = 0x%02X = %s", r[3], Sc14480MemSizeText(variant, r[3])));
        lines.push_back(Line("REVISION    = 0x%02X (%s)", r[4], Sc14480RevisionName(r[4])));
        if (variant == '0') {
            lines.push_back(Line("CHIP_TEST1  = 0x%02X (%s FLASH)", r[5], Sc14480FlashGeneration(r[5])));
            lines.push_back(Line("CHIP_TEST2  = 0x%02X", r[6]));
        } else {
            lines.push_back(Line("CHIP_CONFIG1= 0x%02X ", r[5]));
            lines.push_back(Line("CHIP_CONFIG2= 0x%02X ", r[6]));
            lines.push_back(Line("CHIP_CONFIG3= 0x%02X ", r[7]));
        }
        break;
    }
    case SC14450_EXT_FLASH_BMC:
        lines.push_back(Line("DEVICE TYPE = %s", type.c));
        lines.push_back(Line("SWC         = %02X", r[3]));
        lines.push_back(Line("REVISION    = %c (0x%02X)", Shown(r[4]), r[4]));
        lines.push_back(Line("CONFIG      = %02X%02X%02X", r[5], r[6], r[7]));
        break;
    case SC14441_EXT_QSPI_FLASH_BMC: {
        Text3 config;
        // Bytes 5 to 7 are shown as three characters here, whereas the SC14450 shows the same
        // offsets as hex digits.
        config.From(r + 5);
        lines.push_back(Line("DEVICE TYPE = %s", type.c));
        lines.push_back(Line("SWC         = %02X", r[3]));
        lines.push_back(Line("REVISION    = %c (0x%02X)", Shown(r[4]), r[4]));
        lines.push_back(Line("CONFIG      = %s", config.c));
        break;
    }
    case SC14452_EXT_FLASH_BMC:
        lines.push_back(Line("DEVICE TYPE       = %s", type.c));
        lines.push_back(Line("CHIP_MEM_SIZE_REG = %02X", r[3]));
        // This type counts revisions from 1, and adding 0x40 turns the number into a letter: 1
        // shows as 'A'. A sum that is not printable shows as '.'.
        lines.push_back(
            Line("REVISION          = %c (0x%02X)", Shown(static_cast<uint8_t>(r[4] + 0x40)), r[4]));
        break;
    case SC14MIPS_QSPI_FLASH_BMC: {
        Text3 config;
        config.From(r + 5);
        lines.push_back(Line("DEVICE TYPE = %s", type.c));
        lines.push_back(Line("REVISION    = %c (0x%02X)", Shown(r[4]), r[4]));
        lines.push_back(Line("CONFIG      = %s", config.c));
        break;
    }
    case DA14195QSPI_FLASH_BMC:
    case DA14495QSPI_FLASH_BMC:
        lines.push_back(Line("DEVICE TYPE = %s", type.c));
        lines.push_back(Line("CHIP_SWC    = 0x%02X", r[3]));
        lines.push_back(Line("DEVICE TYPE = 0x%02X (%c)", r[4], Shown(r[4])));
        break;
    // An unknown type gives an empty list, so nothing is logged for it.
    default:
        break;
    }
    return lines;
}

int IdentifyAndConfigure(SessionContext &s, uint32_t start, uint32_t size)
{
    // Only the SC14450 uses size, for its chip select; the parallel and internal flash types use
    // start, and the QSPI types use neither.
    switch (s.Options.Target) {
    case SC14480_BMC:
        return IdentifySc14480(s, start);
    case SC14450_EXT_FLASH_BMC:
        return IdentifySc14450(s, start, size);
    case SC14441_EXT_QSPI_FLASH_BMC:
        return IdentifySc14441(s);
    case SC14452_EXT_FLASH_BMC:
        return IdentifySc14452(s, start);
    case SC14MIPS_QSPI_FLASH_BMC:
        return IdentifyMips(s);
    case DA14195QSPI_FLASH_BMC:
    case DA14495QSPI_FLASH_BMC:
        return IdentifyDa14(s, s.Options.Target);
    default:
        return ZP4_ERR_UNSUPPORTED_TARGET;
    }
}

int RunPatchCode(SessionContext &s)
{
    // The first entry that fails stops the rest, and its code is returned. Writes made by earlier
    // entries stay in effect.
    for (const PatchCodeEntry &e : s.Options.PatchCode) {
        int rc = ZP4_SUCCESS;
        switch (e.Operation) {
        case WR16: {
            // Keeps the low 16 bits of the entry's data: 0x12345678 writes 0x5678.
            const uint16_t word = static_cast<uint16_t>(e.Data);
            rc = MailWriteMem16(s, e.Address, 1, &word);
            break;
        }
        case RD16: {
            // The value read is dropped, here and for RD32; the entry matters for the access
            // itself and for its result code.
            uint16_t word = 0;
            rc = MailReadMem16(s, e.Address, 1, &word);
            break;
        }
        case WR32:
            rc = MailWriteMem32(s, e.Address, e.Data);
            break;
        case RD32: {
            uint32_t value = 0;
            rc = MailReadMem32(s, e.Address, 1, &value);
            break;
        }
        // An operation not listed above does nothing and counts as success.
        default:
            break;
        }
        if (rc != ZP4_SUCCESS)
            return rc;
    }
    return ZP4_SUCCESS;
}

int ReadSc14480FlashSize(SessionContext &s, uint32_t &size)
{
    // The raw characters are compared, without the '.' replacement: '0' followed by 0x50 gives
    // 0xA0000 bytes. After a failed read, size keeps the caller's value.
    uint8_t r[2] = {}; // third character of the device type, MEM_SIZE_ID
    const int rc = ReadBytes(s, kBmcIdBase + 2, r, 2);
    if (rc == ZP4_SUCCESS)
        size = Sc14480FlashBytes(static_cast<char>(r[0]), r[1]);
    return rc;
}
