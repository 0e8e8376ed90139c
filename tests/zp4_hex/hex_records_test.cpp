// The HEX loader on small hand-written files: every row is loaded three ways (whole buffer,
// a stream of tiny chunks, a real file) and must give the same image or the same error.

#include "hexfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using namespace hexfile;

namespace
{

// A run of consecutive bytes at an absolute 32-bit address, with the base of any extended address
// record already added.
struct Bytes {
    uint32_t address;
    std::vector<uint8_t> data;
};

// One row of the table. Bytes between start and start + size that no entry of given covers are
// expected to read 0xFF and to be marked not in use.
struct Case {
    const char *name;
    std::string text;
    int rc;                   // 0 or 25..28
    int cause;                // the reader's code behind 27/28, else 0
    uint32_t start;           // when rc == 0
    uint32_t size;            // when rc == 0
    std::vector<Bytes> given; // when rc == 0: the only in-use bytes
};

// One data record in Intel HEX text, with a correct checksum unless told otherwise.
std::string Rec(uint8_t type, uint16_t offset, const std::vector<uint8_t> &data, int checksumDelta = 0)
{
    // The header is byte count, offset with the high byte first, then type. The count is a single
    // byte, so data may hold at most 255 bytes.
    std::vector<uint8_t> b = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(offset >> 8),
                              static_cast<uint8_t>(offset), type};
    b.insert(b.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (uint8_t v : b)
        sum += v;
    // The checksum makes all bytes of the record add up to 0 modulo 256. For offset 0x20 and data
    // 0x55 the sum is 0x01 + 0x20 + 0x55 = 0x76, so the byte is 0x8A; a delta of 1 turns it into a
    // wrong 0x8B. If the sum's low byte is 0, the cast reduces 0x100 to 0.
    b.push_back(static_cast<uint8_t>(0x100 - (sum & 0xFF) + checksumDelta));
    std::string s = ":";
    char hex[3];
    for (uint8_t v : b) {
        std::snprintf(hex, sizeof hex, "%02X", v);
        s += hex;
    }
    return s;
}

// Gives n bytes counting up from first and wrapping after 0xFF, so Seq(16, 0xA0) is 0xA0 to 0xAF.
std::vector<uint8_t> Seq(size_t n, uint8_t first = 0)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(first + i);
    return v;
}

std::string Lower(std::string s)
{
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF. Colons and line ends pass through unchanged.
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The end record: no data, offset 0, type 1, hence checksum 0xFF. It brings its own line feed, so
// text appended after it starts a new token.
const std::string kEnd = ":00000001FF\n";

// Sixteen records fill 0x0000 to 0x00FF with bytes equal to their address, and one more fills
// 0x1000 to 0x100F. The image therefore spans 0x1010 bytes with a gap from 0x0100 to 0x0FFF.
std::string TwoRanges()
{
    std::string s;
    for (int i = 0; i < 16; ++i)
        s += Rec(0, static_cast<uint16_t>(i * 16), Seq(16, static_cast<uint8_t>(i * 16))) + "\n";
    return s + Rec(0, 0x1000, Seq(16, 0xA0)) + "\n" + kEnd;
}

// The sixteen records of the first range seen as one run, since the image doesn't show where one
// record ended and the next began.
std::vector<uint8_t> TwoRangesFirst()
{
    return Seq(256);
}

// A type 4 record with the value's high byte first. The value becomes the upper half of the
// following addresses: Ela(1) sets the base to 0x10000.
std::string Ela(uint16_t v)
{
    return Rec(4, 0, {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}
// A type 2 record, whose value counts in units of 16 bytes: Esa(0x1000) gives the base 0x10000,
// the same as Ela(1).
std::string Esa(uint16_t v)
{
    return Rec(2, 0, {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}

const std::vector<Case> &Cases()
{
    // Size runs from the lowest to the highest byte given. In the row with several bases that is
    // 0x20000 - 0x10004 + 1 = 0xFFFD; adding the first two bases would have put the first byte at
    // 0x20004. The row with a count of 0x10 has a valid checksum (0x10 + 0xAA + 0x46 = 0x100), so
    // the checksum can't be what rejects it. Bytes at 0 and 0xFFFFFFFF span 2^32, which would wrap
    // to 0 in a 32-bit size.
    static const std::vector<Case> cases = {
        {"two ranges leave 0xFF between them",
         TwoRanges(),
         0,
         0,
         0,
         0x1010,
         {{0, TwoRangesFirst()}, {0x1000, Seq(16, 0xA0)}}},
        {"extended linear address sets the upper 16 bits",
         Ela(1) + "\n" + Rec(0, 0x10, {1, 2, 3}) + "\n" + kEnd,
         0,
         0,
         0x10010,
         3,
         {{0x10010, {1, 2, 3}}}},
        {"extended segment address is value times 16",
         Esa(0x1000) + "\n" + Rec(0, 0x20, {9, 8}) + "\n" + kEnd,
         0,
         0,
         0x10020,
         2,
         {{0x10020, {9, 8}}}},
        {"a later base replaces the earlier one instead of adding to it",
         Ela(1) + "\n" + Esa(0x1000) + "\n" + Rec(0, 0x4, {7}) + "\n" + Ela(2) + "\n" + Rec(0, 0, {6}) +
             "\n" + kEnd,
         0,
         0,
         0x10004,
         0xFFFD,
         {{0x10004, {7}}, {0x20000, {6}}}},
        {"lower-case digits",
         Lower(Ela(0xABCD) + "\n" + Rec(0, 0xEF00, {0xDE, 0xAD}) + "\n" + kEnd),
         0,
         0,
         0xABCDEF00,
         2,
         {{0xABCDEF00, {0xDE, 0xAD}}}},
        {"no end record, last token without a line end",
         Rec(0, 0x100, {1, 2, 3, 4}) + "\r\n" + Rec(0, 0x104, {5}),
         0,
         0,
         0x100,
         5,
         {{0x100, {1, 2, 3, 4, 5}}}},
        {"records and garbage after the end record are ignored",
         Rec(0, 0, {0x11}) + "\n" + kEnd + Rec(0, 0x50, {1}) + "\nnot hex at all\n",
         0,
         0,
         0,
         1,
         {{0, {0x11}}}},
        {"blank lines, CR LF, tabs and spaces separate tokens",
         "\r\n\r\n  " + Rec(0, 2, {1}) + "\t" + Rec(0, 3, {2}) + "\r\n\n" + kEnd,
         0,
         0,
         2,
         2,
         {{2, {1, 2}}}},
        {"start address records and empty data records give no bytes",
         Rec(3, 0, {0, 0, 1, 0}) + "\n" + Rec(5, 0, {0, 0, 1, 0}) + "\n" + Rec(0, 0x9000, {}) + "\n" +
             Rec(0, 0x10, {5}) + "\n" + kEnd,
         0,
         0,
         0x10,
         1,
         {{0x10, {5}}}},
        {"a later record overwrites an earlier one",
         Rec(0, 0, {1, 2, 3}) + "\n" + Rec(0, 1, {9}) + "\n" + kEnd,
         0,
         0,
         0,
         3,
         {{0, {1, 9, 3}}}},
        {"a record of 255 bytes (521 characters)",
         Rec(0, 0x40, Seq(255)) + "\n" + kEnd,
         0,
         0,
         0x40,
         255,
         {{0x40, Seq(255)}}},
        {"the last byte of the 4 GiB space",
         Ela(0xFFFF) + "\n" + Rec(0, 0xFFFE, {1, 2}) + "\n" + kEnd,
         0,
         0,
         0xFFFFFFFE,
         2,
         {{0xFFFFFFFE, {1, 2}}}},

        {"bad checksum is found by the scan",
         Rec(0, 0, {1}) + "\n" + Rec(0, 1, {2}, 1) + "\n" + kEnd,
         kHexErrScan,
         kHexErrChecksum,
         0,
         0,
         {}},
        {"a token without ':'", Rec(0, 0, {1}) + "\n" + "00000001FF\n", kHexErrScan, kHexErrSyntax, 0, 0, {}},
        {"unknown record type 06",
         Rec(0, 0, {1}) + "\n" + Rec(6, 0, {}) + "\n" + kEnd,
         kHexErrScan,
         kHexErrUnknownRecord,
         0,
         0,
         {}},
        {"a digit that is not hex", ":0100000G01FE\n" + kEnd, kHexErrScan, kHexErrSyntax, 0, 0, {}},
        {"an odd number of digits", ":0100000001FE0\n" + kEnd, kHexErrScan, kHexErrSyntax, 0, 0, {}},
        {"a count larger than the digits the token holds",
         ":10000000AA46\n" + kEnd,
         kHexErrScan,
         kHexErrSyntax,
         0,
         0,
         {}},
        {"a token too short for a record", ":00\n" + kEnd, kHexErrScan, kHexErrSyntax, 0, 0, {}},
        {"a token over 1023 characters",
         ":" + std::string(1100, '0') + "\n",
         kHexErrScan,
         kHexErrSyntax,
         0,
         0,
         {}},
        {"an extended address record without two bytes",
         Rec(4, 0, {1}) + "\n" + kEnd,
         kHexErrScan,
         kHexErrSyntax,
         0,
         0,
         {}},
        {"a data record running past 4 GiB",
         Ela(0xFFFF) + "\n" + Rec(0, 0xFFFF, {1, 2}) + "\n" + kEnd,
         kHexErrScan,
         kHexErrOverflow,
         0,
         0,
         {}},
        {"a file without data", kEnd, kHexErrScan, kHexErrSyntax, 0, 0, {}},
        {"an empty file", "", kHexErrScan, kHexErrSyntax, 0, 0, {}},
        {"one byte at 0 and one at 0xFFFFFFFF is refused before allocating",
         Rec(0, 0, {1}) + "\n" + Ela(0xFFFF) + "\n" + Rec(0, 0xFFFF, {2}) + "\n" + kEnd,
         kHexErrAllocData,
         0,
         0,
         0,
         {}},
        {"one byte past 64 MiB is refused",
         Rec(0, 0, {1}) + "\n" + Ela(0x0400) + "\n" + Rec(0, 0, {2}) + "\n" + kEnd,
         kHexErrAllocData,
         0,
         0,
         0,
         {}},
    };
    return cases;
}

// Checks an image against the row: start, size, every byte and every in-use bit.
void ExpectImage(const Case &c, const HexImage &img)
{
    ASSERT_EQ(img.StartAddress, c.start);
    // The size has to match before Data is indexed below. A failed ASSERT leaves only this
    // function, so the calling test carries on.
    ASSERT_EQ(img.Size, c.size);
    // The image is expected to own kImageSpareBytes more bytes after Size, filled with 0xFF and
    // not in use, so both tables cover them as well.
    std::vector<uint8_t> data(c.size + kImageSpareBytes, 0xFF);
    std::vector<bool> used(c.size + kImageSpareBytes, false);
    for (const Bytes &b : c.given)
        for (size_t i = 0; i < b.data.size(); ++i) {
            // Addresses become indexes relative to the start: 0x20000 in an image starting at
            // 0x10004 is index 0xFFFC.
            data[b.address - c.start + i] = b.data[i];
            used[b.address - c.start + i] = true;
        }
    for (size_t i = 0; i < data.size(); ++i) {
        ASSERT_EQ(img.Data[i], data[i]) << "byte " << i;
        ASSERT_EQ(img.IsInUse(i), used[i]) << "in-use bit " << i;
    }
    // The map's tail bits past the spare bytes are clear too.
    for (size_t i = data.size(); i < img.InUseBytes() * 8; ++i)
        ASSERT_FALSE(img.IsInUse(i)) << "bit " << i;
}

// GoogleTest finds this overload through the namespace of Case, so it has to stay beside the type.
// Failures then show the row's name instead of a dump of its bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

// Has no state of its own; it only hands the table row to the test through GetParam().
class HexRecords : public ::testing::TestWithParam<Case>
{
};

std::string TempFile(const std::string &text)
{
    // Has to be a writable array, because mkstemp replaces the X characters in place with the name
    // it created.
    char name[] = "/tmp/zp4_hex_XXXXXX";
    const int fd = mkstemp(name);
    // ASSERT macros need a function returning void, so these checks can only record a failure and
    // go on. The caller owns the file and has to remove it.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    return name;
}

TEST_P(HexRecords, SameResultFromBufferChunksAndFile)
{
    const Case &c = GetParam();
    const auto *bytes = reinterpret_cast<const uint8_t *>(c.text.data());

    HexImage whole;
    // Starts at a value other than 0, so the rows that succeed also prove that the loader stores 0
    // as the cause.
    int cause = -1;
    EXPECT_EQ(LoadHexImageFromBytes(bytes, c.text.size(), whole, &cause), c.rc);
    EXPECT_EQ(cause, c.cause);
    if (c.rc == 0)
        ExpectImage(c, whole);
    else
        EXPECT_EQ(whole.Data, nullptr);

    // Chunks of 1 to 7 bytes cut every token somewhere.
    for (size_t chunk = 1; chunk <= 7; ++chunk) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        HexImage img;
        // BuildHexImage runs a pass once to scan and again to load, so each call has to deliver
        // the text from its beginning; at is therefore local to the lambda.
        const HexPass pass = [&](HexRecordReader &r) {
            for (size_t at = 0; at < c.text.size(); at += chunk) {
                // The last chunk is cut to what remains. An empty text never gets here and reaches
                // the reader through Finish() alone.
                const int rc = r.Feed(bytes + at, std::min(chunk, c.text.size() - at));
                if (rc != 0)
                    return rc;
            }
            // Tells the reader that the input is over, which it needs to know for a last token
            // without a line end and for a file without data. After a failed Feed it is skipped
            // and that error is returned.
            return r.Finish();
        };
        EXPECT_EQ(BuildHexImage(pass, img, &cause), c.rc);
        EXPECT_EQ(cause, c.cause);
        if (c.rc == 0)
            ExpectImage(c, img);
    }

    const std::string path = TempFile(c.text);
    HexImage fromFile;
    EXPECT_EQ(LoadHexImage(path, fromFile, &cause), c.rc);
    EXPECT_EQ(cause, c.cause);
    if (c.rc == 0)
        ExpectImage(c, fromFile);
    // Reached even when the image differs, since the assertions in ExpectImage return only from
    // that function.
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, HexRecords, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case> &row) {
                             std::string n;
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and requires them to be unique, so two rows must not differ
                             // in punctuation alone.
                             for (const char *p = row.param.name; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

// The open error shows up in two parts: the result names the pass that failed, the scan, and the
// cause tells why.
TEST(HexFile, MissingFileFailsTheScan)
{
    HexImage img;
    int cause = 0;
    EXPECT_EQ(LoadHexImage("/nonexistent/dir/prog.hex", img, &cause), kHexErrScan);
    EXPECT_EQ(cause, kHexErrOpen);
}

// Linux lets a directory be opened for reading and fails only at the read, so a successful open
// doesn't settle the matter. The loader has to report kHexErrOpen here too.
TEST(HexFile, DirectoryIsNotReadable)
{
    HexImage img;
    int cause = 0;
    EXPECT_EQ(LoadHexImage("/tmp", img, &cause), kHexErrScan);
    EXPECT_EQ(cause, kHexErrOpen);
}

// The file changes between the scan and the load: the load pass has its own error.
TEST(HexFile, ChangeBetweenPassesFailsTheLoad)
{
    struct Row {
        const char *name;
        // The text fed to the second pass; an empty string stands for a file that can no longer be
        // opened.
        std::string second;
        int cause;
    };
    // The scan sees 0x10 to 0x13 and fixes the image to that range. In the second pass, data at
    // 0x12 to 0x15 runs two bytes past it and data at 0x0F lies one byte below it.
    const std::string first = Rec(0, 0x10, {1, 2, 3, 4}) + "\n" + kEnd;
    const std::vector<Row> rows = {
        {"data now past the scanned end", Rec(0, 0x12, {1, 2, 3, 4}) + "\n" + kEnd, kHexErrLoadOverflow},
        {"data now below the scanned start", Rec(0, 0x0F, {1}) + "\n" + kEnd, kHexErrLoadOverflow},
        {"a checksum now wrong", Rec(0, 0x10, {1, 2, 3, 4}, 3) + "\n" + kEnd, kHexErrChecksum},
        {"file gone", "", kHexErrOpen},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int calls = 0;
        const HexPass pass = [&](HexRecordReader &r) {
            // The increment happens in this test, so calls is 1 for the rest of the first pass and
            // 2 in the second. That is why the line below compares with 1 to pick the first text.
            if (calls++ == 1 && row.second.empty())
                return kHexErrOpen;
            const std::string &t = calls == 1 ? first : row.second;
            const int rc = r.Feed(reinterpret_cast<const uint8_t *>(t.data()), t.size());
            return rc != 0 ? rc : r.Finish();
        };
        HexImage img;
        int cause = 0;
        EXPECT_EQ(BuildHexImage(pass, img, &cause), kHexErrLoad);
        EXPECT_EQ(cause, row.cause);
        // The scan succeeded and gave the image a size, but a failed load must not leave a
        // half-filled image behind.
        EXPECT_EQ(img.Data, nullptr);
        EXPECT_EQ(img.Size, 0u);
    }
}

// Exactly 64 MiB is still accepted; only a larger image is refused.
TEST(HexFile, SixtyFourMiBIsTheLimit)
{
    // The second byte lies at 0x03FF0000 + 0xFFFF = 0x03FFFFFF, so the span from 0 is exactly
    // 0x04000000 bytes. The table's row with Ela(0x0400) is one byte longer and is refused.
    const std::string text = Rec(0, 0, {1}) + "\n" + Ela(0x03FF) + "\n" + Rec(0, 0xFFFF, {2}) + "\n" + kEnd;
    HexImage img;
    // Stops the test on failure, because the lines below index Data near its end.
    ASSERT_EQ(LoadHexImageFromBytes(reinterpret_cast<const uint8_t *>(text.data()), text.size(), img), 0);
    EXPECT_EQ(img.Size, kMaxImageBytes);
    EXPECT_EQ(img.Data[kMaxImageBytes - 1], 2);
    EXPECT_TRUE(img.IsInUse(kMaxImageBytes - 1));
    EXPECT_FALSE(img.IsInUse(kMaxImageBytes - 2));
}

} // namespace

// A failure names the record's line and what is wrong with it, the same however the input
// is cut into chunks (a line feed or a token cut at a chunk's end must not shift the count).
TEST(HexFile, ErrorsNameTheirLineAndReason)
{
    const std::string good = Rec(0, 0x10, {1, 2, 3, 4});
    const struct {
        const char *name;
        std::string text;
        const char *detail;
    } rows[] = {
        {"checksum", good + "\n" + good + "\n\n" + Rec(0, 0x20, {0x55}, 1) + "\n" + kEnd,
         "line 4: checksum 0x8B, expected 0x8A"},
        {"CR LF and blank lines", good + "\r\n\r\n  \t" + ":010000005500\r\n",
         "line 3: checksum 0x00, expected 0xAA"},
        {"no colon", good + "\n0100000055AA\n", "line 2: the record does not begin with ':'"},
        {"not a digit", good + "\n:01000000G5AA\n", "line 2: \"G5\" is no hex digit pair"},
        {"count past the digits", ":0500000055AA\n",
         "line 1: byte count 0x05, but the record holds 1 data bytes"},
        {"odd digits", good + "\n" + good + "\n:0100000055A\n",
         "line 3: 11 digits are no record (an even number, at least 10)"},
        {"unknown type", ":00000007F9\n", "line 1: unknown record type 0x07"},
        {"last line without line feed", good + "\n" + Rec(0, 0x20, {0x55}, 1),
         "line 2: checksum 0x8B, expected 0x8A"},
        {"no data", std::string(kEnd) + "\n", "no data record in the file"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const auto *bytes = reinterpret_cast<const uint8_t *>(row.text.data());
        HexImage img;
        std::string detail;
        // The codes are covered by the table above, so any nonzero result will do and the cause is
        // passed as null.
        EXPECT_NE(LoadHexImageFromBytes(bytes, row.text.size(), img, nullptr, &detail), 0);
        EXPECT_EQ(detail, row.detail);
        for (size_t chunk = 1; chunk <= 7; ++chunk) {
            const HexPass pass = [&](HexRecordReader &r) {
                for (size_t at = 0; at < row.text.size(); at += chunk) {
                    const int rc = r.Feed(bytes + at, std::min(chunk, row.text.size() - at));
                    if (rc != 0)
                        return rc;
                }
                return r.Finish();
            };
            // Without this the text left by the previous load could satisfy the comparison even if
            // this one wrote nothing.
            detail.clear();
            EXPECT_NE(BuildHexImage(pass, img, nullptr, &detail), 0);
            EXPECT_EQ(detail, row.detail) << "chunk " << chunk;
        }
    }
}
