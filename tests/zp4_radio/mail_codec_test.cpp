// The mail frame, the receive state machine fed with byte streams, the mail log texts, and
// the pure tables of the boot download (rates, baud codes, built-in blocks).

#include "boot.h"
#include "pcmails.h"
#include "program_options.h"
#include "radio_test_util.h"
#include "target_images.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

using namespace radio_test;

// The six bytes are the start byte 0x46, the length 1 as 01 00, the payload byte 0x0D, and the CRC
// 0xD1AD with its low byte first.
TEST(MailFrame, VersionRequestIsTheSixKnownBytes)
{
    const uint8_t payload[] = {READ_SW_VERSION_REQ};
    EXPECT_EQ(BuildMailFrame(payload, 1), (Bytes{0x46, 0x01, 0x00, 0x0D, 0xAD, 0xD1}));
}

TEST(MailFrame, MatchesTheLayoutForCheckTextAndLargestPayload)
{
    // The usual check string for CRC algorithms. Getting 0x31C3 for these nine bytes shows that
    // the CRC covers the payload alone, without the start byte and the length.
    const Bytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const Bytes frame = BuildMailFrame(check.data(), static_cast<uint16_t>(check.size()));
    // CRC check value 0x31C3, low byte first.
    EXPECT_EQ(Slice(frame, frame.size() - 2, frame.size()), (Bytes{0xC3, 0x31}));
    // Ties the test helper Frame to BuildMailFrame. The receive tests build their input with
    // Frame, so they depend on the two agreeing.
    EXPECT_EQ(frame, Frame(check));

    Bytes big(kMailMaxPayload);
    // The step of 7 is odd, so the pattern repeats only after 256 bytes, and a lost or shifted
    // byte changes the frame.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7 + 3);
    EXPECT_EQ(BuildMailFrame(big.data(), static_cast<uint16_t>(big.size())), Frame(big));
}

// One received chunk: bytes arriving gapMs after the previous chunk.
struct Chunk {
    // Added to the simulated clock before the chunk is fed. No real time passes.
    uint64_t GapMs;
    Bytes Data;
};

struct RxCase {
    const char *Name;
    std::vector<Chunk> Chunks;
    // Needs exactly one entry for each chunk, as the whole vectors are compared.
    std::vector<int> Statuses; // status of each chunk
    Bytes Payload;             // expected payload after the last MAIL_OK (empty: none)
};

// Version 2, revision 67, loader id 1. Its frame below is 9 bytes long: 3 header bytes, 4 payload
// bytes and 2 CRC bytes. The frame is built from this constant, so the constant has to be defined
// first.
const Bytes kCfm = {READ_SW_VERSION_CFM, 2, 67, 1};
const Bytes kCfmFrame = Frame(kCfm);

// A payload of the greatest permitted length, used for the upper bound: 2055 (07 08 on the wire)
// passes while 2056 (08 08) is refused.
Bytes LargestPayload()
{
    Bytes p(kMailMaxPayload, 0xA5);
    p[0] = READ_MEM16_CFM;
    return p;
}

// Flips one bit in the CRC's last byte of a copy. Start byte, length and payload stay valid, so
// the receiver gets as far as the CRC check.
Bytes BadCrc(Bytes frame)
{
    frame.back() ^= 0x01;
    return frame;
}

// Streams and the status expected after each chunk. When one read holds both an error and a whole
// mail, the good mail decides the status: a stray 0x55 or a timed-out fragment in front of it
// still gives MAIL_OK. MAIL_BYTE_TIMEOUT_ERROR shows up only if the bytes after the gap start a
// mail without finishing it.
std::vector<RxCase> RxCases()
{
    const Bytes &f = kCfmFrame;
    // The time limit is exact: a gap of 79 ms continues the mail, one of 80 ms abandons it. In the
    // 80 ms case the second chunk starts with f[4], the version byte 2, which is not 0x46 and
    // therefore gives a header error. The bare 0 there equals MAIL_INCOMPLETE, which the same four
    // bytes give in the next case.
    return {
        {"whole mail in one read", {{0, f}}, {MAIL_OK}, kCfm},
        {"split over reads, gaps under 80 ms",
         {{0, Slice(f, 0, 2)}, {79, Slice(f, 2, 5)}, {79, Slice(f, 5, f.size())}},
         {MAIL_INCOMPLETE, MAIL_INCOMPLETE, MAIL_OK},
         kCfm},
        // After 80 ms of silence the byte in hand starts over in state 0: not a header.
        {"gap of 80 ms inside a mail",
         {{0, Slice(f, 0, 4)}, {80, Slice(f, 4, f.size())}},
         {0, MAIL_HEADER_ERROR},
         {}},
        {"new mail after a gap over 80 ms drops the old one",
         {{0, Slice(f, 0, 4)}, {200, Slice(f, 0, 1)}, {10, Slice(f, 1, f.size())}},
         {MAIL_INCOMPLETE, MAIL_BYTE_TIMEOUT_ERROR, MAIL_OK},
         kCfm},
        {"timed-out mail, then a whole mail in the same read",
         {{0, Slice(f, 0, 4)}, {200, f}},
         {MAIL_INCOMPLETE, MAIL_OK},
         kCfm},
        // A good mail is the answer; what follows it in the read is dropped.
        {"stray byte after a complete mail", {{0, Concat(f, {0x55})}}, {MAIL_OK}, kCfm},
        {"second mail after a complete mail", {{0, Concat(f, Frame({0x20, 1}))}}, {MAIL_OK}, kCfm},
        {"stray byte before a mail", {{0, Concat({0x55}, f)}}, {MAIL_OK}, kCfm},
        {"stray byte alone", {{0, {0x00}}}, {MAIL_HEADER_ERROR}, {}},
        {"length 2056 rejected at the third byte", {{0, {0x46, 0x08, 0x08}}}, {MAIL_LENGTH_ERROR}, {}},
        {"length 0 rejected", {{0, {0x46, 0x00, 0x00}}}, {MAIL_LENGTH_ERROR}, {}},
        {"length 2055 accepted", {{0, Frame(LargestPayload())}}, {MAIL_OK}, LargestPayload()},
        {"bad CRC", {{0, BadCrc(f)}}, {MAIL_CRC_ERROR}, {}},
        {"mail after a bad CRC", {{0, BadCrc(f)}, {5, f}}, {MAIL_CRC_ERROR, MAIL_OK}, kCfm},
    };
}

TEST(MailReceive, ByteStreamsGiveTheirStatuses)
{
    for (const RxCase &c : RxCases()) {
        SCOPED_TRACE(c.Name);
        // A new state for each case, so half a mail left by one case cannot leak into the next.
        // Within a case the state carries over from chunk to chunk.
        MailRxState rx;
        uint64_t now = 1000;
        std::vector<int> statuses;
        for (const Chunk &chunk : c.Chunks) {
            // For the split mail the clock reads 1000, 1079 and 1158. The mail takes 158 ms
            // altogether and is still accepted, because the limit applies to each gap and not to
            // the whole mail.
            now += chunk.GapMs;
            statuses.push_back(MailRxFeedChunk(rx, chunk.Data.data(), chunk.Data.size(), now));
        }
        EXPECT_EQ(statuses, c.Statuses);
        // An empty expectation marks the cases that end in an error, where the buffer contents are
        // not checked.
        if (!c.Payload.empty()) {
            EXPECT_EQ(Bytes(rx.Payload, rx.Payload + rx.Length), c.Payload);
        }
    }
}

// Guards the receive buffer: the CRC bytes pass through the state machine but must not end up
// behind the payload.
TEST(MailReceive, NeverStoresPastTheAnnouncedLength)
{
    MailRxState rx;
    // The 0xEE marker shows any stray write. With three payload bytes at 0 to 2, index 3 is where
    // a stored CRC byte would land first.
    std::memset(rx.Payload, 0xEE, sizeof rx.Payload);
    const Bytes f = Frame({0x20, 0x21, 0x22});
    EXPECT_EQ(MailRxFeedChunk(rx, f.data(), f.size(), 1), MAIL_OK);
    EXPECT_EQ(rx.Payload[3], 0xEE);
}

struct LogCase {
    const char *Name;
    Bytes Payload;
    // kLogOn, with kDontLogLargeData added where program data is to be replaced by dots.
    uint32_t MailLogSetup;
    std::string Text;
};

// Multi-byte fields are low byte first in the mail and printed as numbers: 00 50 FF 00 reads
// 00FF5000, and the baud rate bytes 00 C2 01 00 read 115200. Lg counts items of the primitive's
// width, so Lg=0002 means two bytes for READ_MEM8 but four for READ_MEM16. The CRC mails carry a
// 32-bit length, printed with at least four digits: 0x100 as 0100, 0x140000 as 140000.
// WRITE_CONFIG_REQ has its config byte last in the mail but first in the text.
std::vector<LogCase> LogCases()
{
    return {
        {"request without fields", {READ_SW_VERSION_REQ}, kLogOn, "READ_SW_VERSION_REQ "},
        {"read request, padded name",
         {READ_MEM8_REQ, 0x00, 0x50, 0xFF, 0x00, 0x01, 0x00},
         kLogOn,
         "READ_MEM8_REQ   Addr=00FF5000, Lg=0001 "},
        {"bytes",
         {READ_MEM8_CFM, 0xF8, 0xFB, 0xFF, 0, 2, 0, 0x34, 0x38},
         kLogOn,
         "READ_MEM8_CFM   Addr=00FFFBF8, Lg=0002, Data=34,38,"},
        {"16-bit words",
         {READ_MEM16_CFM, 0, 0, 0, 0, 2, 0, 0x34, 0x12, 0xCD, 0xAB},
         kLogOn,
         "READ_MEM16_CFM  Addr=00000000, Lg=0002, Data=1234,ABCD,"},
        {"32-bit words",
         {WRITE_MEM32_REQ, 4, 0, 0x0F, 0, 1, 0, 0x70, 0x50, 0, 0},
         kLogOn,
         "WRITE_MEM32_REQ Addr=000F0004, Lg=0001, Data=00005070,"},
        {"program data logged",
         {PROG_FLASH_REQ, 0, 0, 0, 0x60, 1, 0, 0xFF, 0xEE},
         kLogOn,
         "PROG_FLASH_REQ  Addr=60000000, Lg=0001, Data=EEFF,"},
        {"program data left out",
         {PROG_FLASH_REQ, 0, 0, 0, 0x60, 1, 0, 0xFF, 0xEE},
         kLogOn | kDontLogLargeData,
         "PROG_FLASH_REQ  Addr=60000000, Lg=0001, Data= ....."},
        // A count larger than the mail carries lists only what is there.
        {"count beyond the payload",
         {READ_MEM16_CFM, 0, 0, 0, 0, 9, 0, 0x01, 0x00},
         kLogOn,
         "READ_MEM16_CFM  Addr=00000000, Lg=0009, Data=0001,"},
        {"fill value once",
         {FILL_MEM16_REQ, 0, 0, 0, 0, 0, 4, 0xFF, 0xFF},
         kLogOn,
         "FILL_MEM16_REQ Addr=00000000, Lg=0400, Data=FFFF,"},
        {"write status",
         {WRITE_MEM16_CFM, 0, 0x48, 0xFF, 0, 1, 0, 1},
         kLogOn,
         "WRITE_MEM16_CFM Addr=00FF4800, Lg=0001, Data=Cfm=01 "},
        {"version",
         {READ_SW_VERSION_CFM, 2, 67, 1},
         kLogOn,
         "READ_SW_VERSION_CFM Version=2 Revision=67 FlashLoaderId=1 "},
        {"config",
         {WRITE_CONFIG_REQ, 0xAA, 0xAA, 0, 0, 0x54, 0x55, 0, 0, 0, 0, 0, 0x60, 3},
         kLogOn,
         "WRITE_CONFIG_REQ Config=00000003, FirstProgWord=0000AAAA, SecondProgWord=00005554, "
         "OffsetAddr=60000000 "},
        {"config status", {WRITE_CONFIG_CFM, 1}, kLogOn, "WRITE_CONFIG_CFM Cfm=01 "},
        {"CRC request with 32-bit length",
         {CALC_CRC32_REQ, 0, 0, 0, 0x60, 0, 0, 0x14, 0},
         kLogOn,
         "CALC_CRC32_REQ  Addr=60000000, Lg=140000, "},
        {"CRC answer",
         {CALC_CRC32_CFM, 0, 0, 0, 0, 0, 1, 0, 0, 0x26, 0x39, 0xF4, 0xCB},
         kLogOn,
         "CALC_CRC32_CFM  Addr=00000000, Lg=0100, Crc32=CBF43926"},
        {"erase",
         {FLASH_ERASE_REQ, 0, 0x10, 0, 0, 0x30, 0},
         kLogOn,
         "FLASH_ERASE_REQ Addr=00001000, EraseCommand=0030"},
        {"erase status",
         {FLASH_ERASE_CFM, 0, 0x10, 0, 0, 1},
         kLogOn,
         "FLASH_ERASE_CFM Addr=00001000, Cfm=01"},
        {"baud rate",
         {SET_BAUDRATE_REQ, 0x00, 0xC2, 0x01, 0x00},
         kLogOn,
         "SET_BAUDRATE_REQ Baudrate=115200 "},
        {"baud rate status", {SET_BAUDRATE_CFM, 0}, kLogOn, "SET_BAUDRATE_CFM Cfm=00 "},
        {"register",
         {WRITE_BMC_REG_REQ, 0x04, 0x50, 0xFF, 0, 0x80, 0},
         kLogOn,
         "WRITE_BMC_REG_REQ Register[00FF5004]=0080 "},
        {"jump", {JUMP_TO_ADDR_REQ, 0, 0, 0x02, 0}, kLogOn, "JUMP_TO_ADDR_REQ JumpToAddress[00020000]"},
        {"proprietary request",
         {READ_PROPRIETARY_DATA_REQ, 0},
         kLogOn,
         "READ_PROPRIETARY_DATA_REQ RequestID=00 "},
        {"proprietary data",
         {READ_PROPRIETARY_DATA_CFM, 0, 0x50, 0x68, 0xEF, 0x17, 0x40, 0, 0, 0x80, 0, 0, 0x10, 0, 0},
         kLogOn,
         "READ_PROPRIETARY_DATA_CFM RequestID=00 MaxFreqSingle=50 MaxFreqQuad=68 Manufacturer=EF "
         "DeviceId=4017 "
         "TotalSize=00800000 SectorSize=00001000 "},
        {"program memory read",
         {READ_PROG_MEM16_REQ, 0, 0, 0, 0, 0, 4},
         kLogOn,
         "READ_PROG_MEM16_REQ  Addr=00000000, Lg=0400 "},
    };
}

TEST(MailLog, FieldsOfEveryKindOfMail)
{
    for (const LogCase &c : LogCases()) {
        SCOPED_TRACE(c.Name);
        // Compared as a whole, so trailing spaces and commas are part of the expected format.
        EXPECT_EQ(FormatMailLog(c.Payload.data(), c.Payload.size(), c.MailLogSetup), c.Text);
    }
}

TEST(MailLog, UnknownPrimitivesNameTheModuleAndALine)
{
    // Zero, the end marker LAST_PRIMITIVE itself and a number far above it must all be refused.
    // The last one has extra bytes, which must not change the outcome.
    for (const Bytes &payload : {Bytes{0x00}, Bytes{LAST_PRIMITIVE}, Bytes{0xFF, 1, 2}}) {
        const std::string text = FormatMailLog(payload.data(), payload.size(), kLogOn);
        char head[48];
        std::snprintf(head, sizeof head, "\n## Unknown primitive [%04X] ## ", payload[0]);
        // rfind with position 0 tests for a prefix. For 0xFF the text has to begin with "[00FF]"
        // in four digits.
        EXPECT_EQ(text.rfind(head, 0), 0u) << text;
        EXPECT_NE(text.find("components\\pcmails\\pcmails"), std::string::npos) << text;
        // Only the presence of a line number is tested, because its value moves with any edit of
        // the module.
        EXPECT_NE(text.find(" Line="), std::string::npos) << text;
    }
    // Proprietary data of another request id has no known layout.
    const Bytes other = {READ_PROPRIETARY_DATA_CFM, 1, 9, 9};
    // The name and the request id are still printed before the unknown notice, since only the
    // layout behind the id depends on the request.
    const std::string text = FormatMailLog(other.data(), other.size(), kLogOn);
    EXPECT_EQ(text.rfind("READ_PROPRIETARY_DATA_CFM RequestID=01 \n## Unknown primitive [0020] ## ", 0), 0u)
        << text;
}

// The padding lines up the fields in the log. READ_MEM8_REQ has 13 characters and gets two spaces,
// and the formatter adds one more before "Addr=".
TEST(MailLog, NamesArePaddedToFifteenCharacters)
{
    for (uint8_t p :
         {READ_MEM8_REQ, READ_MEM8_CFM, READ_MEM16_REQ, READ_MEM16_CFM, READ_MEM32_REQ, READ_MEM32_CFM,
          WRITE_MEM8_REQ, WRITE_MEM8_CFM, PROG_FLASH_REQ, PROG_FLASH_CFM, CALC_CRC32_REQ, CALC_CRC32_CFM})
        EXPECT_EQ(std::strlen(MailPrimitiveName(p)), 15u) << int(p);
    // Names outside the 15-character group follow their own rule: this 19-character name carries
    // one trailing space, while FILL_MEM16_CFM has none.
    EXPECT_STREQ(MailPrimitiveName(READ_PROG_MEM16_REQ), "READ_PROG_MEM16_REQ ");
    EXPECT_STREQ(MailPrimitiveName(READ_PROG_MEM16_CFM), "READ_PROG_MEM16_CFM ");
    EXPECT_STREQ(MailPrimitiveName(FILL_MEM16_CFM), "FILL_MEM16_CFM");
}

// The wait is 5000 ms plus 1000 ms for each full 65536 bytes, rounded down. 65535 bytes add
// nothing, and 0x140000 bytes are 20 blocks, which gives 25000 ms.
TEST(MailTimeouts, CrcWaitGrowsPerWhole64KiB)
{
    EXPECT_EQ(Crc32TimeoutMs(0), 5000u);
    EXPECT_EQ(Crc32TimeoutMs(65535), 5000u);
    EXPECT_EQ(Crc32TimeoutMs(65536), 6000u);
    EXPECT_EQ(Crc32TimeoutMs(0x140000), 25000u);
}

TEST(BootRates, ScaledByCrystal)
{
    struct Row {
        int32_t Freq;
        uint32_t Boot9600, Boot115200, Preloader115200, Preloader1843200;
    };
    // Boot rates are base * crystal / 10.368 MHz with the fraction cut: 9600 * 24 / 10.368 gives
    // 22222. Preloader rates use 20.736 MHz as the divisor for the 20.736, 24 and 26 MHz crystals,
    // so 115200 at 24 MHz becomes 133333, not 266666. At 10.368 and 12 MHz both kinds of rate
    // agree.
    const Row rows[] = {
        {FREQ_10_368MHZ, 9600, 115200, 115200, 1843200}, {FREQ_20_736MHZ, 19200, 230400, 115200, 1843200},
        {FREQ_24MHZ, 22222, 266666, 133333, 2133333},    {FREQ_12MHZ, 11111, 133333, 133333, 2133333},
        {FREQ_26MHZ, 24074, 288888, 144444, 2311111},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(TargetFreqName(r.Freq));
        EXPECT_EQ(ScaledBootRate(9600, r.Freq), r.Boot9600);
        EXPECT_EQ(ScaledBootRate(115200, r.Freq), r.Boot115200);
        EXPECT_EQ(ScaledPreloaderRate(115200, r.Freq), r.Preloader115200);
        EXPECT_EQ(ScaledPreloaderRate(1843200, r.Freq), r.Preloader1843200);
    }
    // Auto-detect and an index outside the table have no crystal to scale by, and the result is 0
    // instead of an unscaled rate.
    EXPECT_EQ(ScaledBootRate(9600, FREQ_AUTO_DETECT), 0u);
    EXPECT_EQ(ScaledBootRate(9600, 5), 0u);
    EXPECT_EQ(BootBaseBaud(SC14MIPS_QSPI_FLASH_BMC), 115200u);
    EXPECT_EQ(BootBaseBaud(SC14480_BMC), 9600u);
}

// Codes run from 5 for 9600 to 12 for 1843200. A rate must match exactly: 115201 is not rounded to
// 115200 but gets 0x01, as do 38400 and 0.
TEST(BootRates, PreloaderBaudCodes)
{
    const std::pair<uint32_t, uint8_t> rows[] = {{9600, 5},     {19200, 6},   {57600, 7},    {115200, 8},
                                                 {230400, 9},   {460800, 10}, {921600, 11},  {1843200, 12},
                                                 {38400, 0x01}, {0, 0x01},    {115201, 0x01}};
    for (const auto &r : rows)
        EXPECT_EQ(PreloaderBaudCode(r.first), r.second) << r.first;
}

TEST(BootImages, OneBlockPerTypeAndFrequencyOfTheRightLength)
{
    // Lengths per frequency index 0..4 (0: no block), and of the second stage.
    struct Row {
        uint32_t Target;
        // Indexed by frequency. A 0 stands for a null result from FirstStageImage, as for
        // SC14480_BMC at indexes 2 to 4.
        size_t First[5];
        size_t Second;
    };
    const Row rows[] = {
        {SC14480_BMC, {872, 876, 0, 0, 0}, 3340},
        {SC14450_EXT_FLASH_BMC, {3884, 3884, 3884, 3884, 3884}, 0},
        {SC14441_EXT_QSPI_FLASH_BMC, {780, 784, 784, 780, 0}, 6597},
        {SC14452_EXT_FLASH_BMC, {4020, 4020, 4020, 4020, 4020}, 0},
        {SC14MIPS_QSPI_FLASH_BMC, {11627, 11627, 11627, 11627, 11627}, 0},
        {DA14195QSPI_FLASH_BMC, {1749, 1749, 1749, 1749, 1749}, 6944},
        {DA14495QSPI_FLASH_BMC, {1757, 1757, 1757, 1757, 1757}, 6944},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(TargetTypeName(r.Target));
        for (int32_t f = 0; f < 5; ++f) {
            const TargetImage *img = FirstStageImage(r.Target, f);
            // Maps a missing block to length 0, so one table covers both presence and size.
            EXPECT_EQ(img ? img->Length : 0, r.First[f]) << "freq " << f;
        }
        const TargetImage *second = SecondStageImage(r.Target);
        EXPECT_EQ(second ? second->Length : 0, r.Second);
    }
    // Target numbers without built-in blocks must give null for both stages, not a neighbour's
    // block.
    for (uint32_t t : {0u, 1u, 2u, 3u, 7u, 8u, 10u}) {
        EXPECT_EQ(FirstStageImage(t, 0), nullptr) << t;
        EXPECT_EQ(SecondStageImage(t), nullptr) << t;
    }
    // Variants are distinct blocks, not one block twice.
    EXPECT_NE(FirstStageImage(SC14441_EXT_QSPI_FLASH_BMC, 0)->Data,
              FirstStageImage(SC14441_EXT_QSPI_FLASH_BMC, 1)->Data);
    // Both second stages are 6944 bytes long, so the length table cannot tell them apart. Only
    // comparing the contents shows that the two targets do not share one block.
    const TargetImage *a = SecondStageImage(DA14195QSPI_FLASH_BMC);
    const TargetImage *b = SecondStageImage(DA14495QSPI_FLASH_BMC);
    EXPECT_NE(std::memcmp(a->Data, b->Data, a->Length), 0);
}

// Worked through: 01 ^ 02 ^ 04 = 07, ^ 80 = 87, ^ FF = 78. An empty block gives 0, the start value
// of the XOR.
TEST(BootImages, CheckByteIsXorOfAllBytes)
{
    const uint8_t data[] = {0x01, 0x02, 0x04, 0x80, 0xFF};
    EXPECT_EQ(ImageCheckByte(data, 0), 0x00);
    EXPECT_EQ(ImageCheckByte(data, 1), 0x01);
    EXPECT_EQ(ImageCheckByte(data, sizeof data), 0x78);
}

} // namespace
