/*
 * Turns Intel HEX text into a flat memory image in two passes over the same input. The first pass
 * feeds every record to a sink that keeps only the lowest and highest data address; the buffer and
 * its in-use bitmap are then sized from those, and the second pass copies the bytes in. Both
 * passes use a fresh record reader, which splits the input into tokens across chunk borders,
 * checks each record and hands its data bytes with a 64-bit address to the sink. The input must
 * therefore deliver the same bytes twice. The first error stops a pass and is reported with its
 * line, and the caller's image is filled only when both passes succeed.
 */
#include "hexfile.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace hexfile
{

namespace
{

constexpr uint8_t kNotHex = 0xFF;
// One above the largest byte, so it cannot collide with a decoded pair; this is why the table
// holds 16-bit entries.
constexpr uint16_t kNotPair = 0x100;
constexpr size_t kRecordHeaderBytes = 4; // count, address high, address low, type
constexpr size_t kFileBlockBytes = 1024 * 1024;
// Needs 64 bits: the first address past the 32-bit space does not fit in 32.
constexpr uint64_t kAddressSpaceEnd = 1ull << 32;

enum RecordType : uint8_t {
    kData = 0x00,
    kEndOfFile = 0x01,
    kExtendedSegment = 0x02,
    kStartSegment = 0x03,
    kExtendedLinear = 0x04,
    kStartLinear = 0x05,
};

struct Tables {
    // Two digit characters (first one in the high byte) -> their byte, or kNotPair.
    uint16_t pair[65536];
    bool space[256];
    Tables()
    {
        uint8_t hex[256];
        for (int c = 0; c < 256; ++c) {
            hex[c] = kNotHex;
            space[c] = false;
        }
        for (int c = '0'; c <= '9'; ++c)
            hex[c] = static_cast<uint8_t>(c - '0');
        for (int c = 'a'; c <= 'f'; ++c) {
            hex[c] = static_cast<uint8_t>(c - 'a' + 10);
            hex[c - 'a' + 'A'] = static_cast<uint8_t>(c - 'a' + 10);
        }
        for (int i = 0; i < 65536; ++i) {
            const uint8_t hi = hex[i >> 8];
            const uint8_t lo = hex[i & 0xFF];
            // A digit is at most 0x0F and kNotHex has its high bits set, so one OR tests both
            // characters: "3A" gives 3 and 10, hence 0x3A, while "1G" gives 1 | 0xFF and becomes
            // kNotPair.
            pair[i] = (hi | lo) > 0x0F ? kNotPair : static_cast<uint16_t>(hi << 4 | lo);
        }
        // The white space that separates tokens, as the C library's isspace() in the "C" locale.
        for (char c : {' ', '\t', '\n', '\v', '\f', '\r'})
            space[static_cast<uint8_t>(c)] = true;
    }
};
const Tables kTables;

inline bool IsSpace(uint8_t c)
{
    return kTables.space[c];
}

// Reads p[0] and p[1], so the caller must have two readable characters there.
inline uint16_t Pair(const uint8_t *p)
{
    return kTables.pair[static_cast<unsigned>(p[0]) << 8 | p[1]];
}

// Sets bits first .. first + count - 1 of an in-use map.
void MarkInUse(uint8_t *map, size_t first, size_t count)
{
    size_t i = first;
    const size_t end = first + count;
    while (i < end && (i % 8) != 0) {
        map[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        ++i;
    }
    // Whole bytes are filled at once between the two bitwise loops. For first 5 and count 14, the
    // first loop sets bits 5 to 7, this block fills byte 1 (bits 8 to 15), and the last loop sets
    // bits 16 to 18.
    if (end - i >= 8) {
        std::memset(map + i / 8, 0xFF, (end - i) / 8);
        i += (end - i) / 8 * 8;
    }
    while (i < end) {
        map[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        ++i;
    }
}

// Pass 1: the lowest and highest data address.
class ScanSink : public HexRecordSink
{
  public:
    int OnData(uint64_t address, const uint8_t *, size_t count) override
    {
        // count must not be 0, or the last address would lie before the first; ApplyToken passes
        // on no empty data record.
        const uint64_t last = address + count - 1;
        if (last >= kAddressSpaceEnd)
            return kHexErrOverflow;
        if (address < lowest)
            lowest = address;
        if (last > highest)
            highest = last;
        any = true;
        return 0;
    }
    bool any = false;
    // The limits start inverted, so the first record sets both; they mean nothing while any is
    // false.
    uint64_t lowest = UINT64_MAX;
    uint64_t highest = 0;
};

// Pass 2: every data byte into the buffer and the map.
class LoadSink : public HexRecordSink
{
  public:
    explicit LoadSink(HexImage &image) : image_(image) {}
    int OnData(uint64_t address, const uint8_t *bytes, size_t count) override
    {
        // Only a file that changed since the scan can fall outside.
        if (address < image_.StartAddress || address - image_.StartAddress + count > image_.Size)
            return kHexErrLoadOverflow;
        const size_t pos = static_cast<size_t>(address - image_.StartAddress);
        std::memcpy(image_.Data.get() + pos, bytes, count);
        // The map is what tells a loaded 0xFF from a gap filled with 0xFF. When records overlap,
        // the later one overwrites the bytes and the bits simply stay set.
        MarkInUse(image_.InUse.get(), pos, count);
        return 0;
    }

  private:
    HexImage &image_;
};

} // namespace

HexRecordReader::HexRecordReader(HexRecordSink &sink) : sink_(sink) {}

// Returns code unchanged so that a caller can fail in one return statement. It stores only the
// text, cut to fit the buffer; error_ is set by Feed or Finish from the value returned.
int HexRecordReader::Fail(int code, const char *fmt, ...)
{
    char text[160];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    detail_ = text;
    return code;
}

std::string HexRecordReader::ErrorText() const
{
    if (error_ == 0)
        return "";
    return "line " + std::to_string(tokenLine_) + ": " + detail_;
}

// Expects a token of at least one character without its surrounding white space. All checks on
// form and checksum come before the switch, so a damaged record changes neither the base address
// nor the sink.
int HexRecordReader::ApplyToken(const uint8_t *tok, size_t len)
{
    if (tok[0] != ':')
        return Fail(kHexErrSyntax, "the record does not begin with ':'");
    const size_t digits = len - 1;
    // A record is count, address, type, count data bytes and the checksum, as digit pairs.
    if (digits % 2 != 0 || digits / 2 < kRecordHeaderBytes + 1)
        return Fail(kHexErrSyntax, "%u digits are no record (an even number, at least 10)",
                    static_cast<unsigned>(digits));
    // Must hold the longest record, 260 bytes for a count of 255: Feed's shortcut for well-formed
    // records hands over a token without comparing it with kMaxTokenChars.
    uint8_t rec[kMaxTokenChars / 2];
    const size_t nbytes = digits / 2;
    unsigned sum = 0;
    for (size_t i = 0; i < nbytes; ++i) {
        const uint16_t b = Pair(tok + 1 + 2 * i);
        if (b == kNotPair)
            return Fail(kHexErrSyntax, "\"%c%c\" is no hex digit pair", tok[1 + 2 * i], tok[2 + 2 * i]);
        rec[i] = static_cast<uint8_t>(b);
        sum += b;
    }
    const size_t count = rec[0];
    // The count must fit the digits the token holds: reading past them would take bytes that
    // belong to no record.
    if (nbytes != kRecordHeaderBytes + count + 1)
        return Fail(kHexErrSyntax, "byte count 0x%02X, but the record holds %u data bytes",
                    static_cast<unsigned>(count), static_cast<unsigned>(nbytes - kRecordHeaderBytes - 1));
    if ((sum & 0xFFu) != 0) {
        const unsigned given = rec[nbytes - 1];
        // sum already includes the given checksum, so subtracting it leaves the negated sum of the
        // other bytes. For :0100000010F0 the sum is 0x101, and 0xF0 - 0x101 gives 0xEF in the low
        // byte.
        return Fail(kHexErrChecksum, "checksum 0x%02X, expected 0x%02X", given, (given - sum) & 0xFFu);
    }
    const uint8_t type = rec[3];
    const uint32_t offset = static_cast<uint32_t>(rec[1]) << 8 | rec[2];
    const uint8_t *data = rec + kRecordHeaderBytes;
    switch (type) {
    case kData: {
        // The sum is not wrapped at 64 KiB, so a record that starts near offset 0xFFFF runs on
        // into the next block. With base 0xFFFF0000 and offset 0xFFFF, two bytes would end at
        // 0x100000000, which the scan refuses.
        const int rc = count == 0 ? 0 : sink_.OnData(base_ + offset, data, count);
        if (rc == kHexErrOverflow)
            return Fail(rc, "data at 0x%llX runs past the 4 GiB address space",
                        static_cast<unsigned long long>(base_ + offset));
        if (rc != 0)
            return Fail(rc, "data at 0x%llX outside the image the first pass measured (the file changed)",
                        static_cast<unsigned long long>(base_ + offset));
        return 0;
    }
    case kEndOfFile:
        // Makes Feed ignore whatever follows, in this chunk and in later ones.
        ended_ = true;
        return 0;
    case kExtendedSegment:
    case kExtendedLinear: {
        if (count != 2)
            return Fail(kHexErrSyntax, "extended address record with %u data bytes instead of 2",
                        static_cast<unsigned>(count));
        const uint64_t value = static_cast<uint64_t>(data[0]) << 8 | data[1];
        // Replaces the previous base and holds until the next such record: segment 0x1000 gives
        // 0x10000, linear 0x0800 gives 0x08000000.
        base_ = type == kExtendedSegment ? value * 16 : value * 65536;
        return 0;
    }
    // Start addresses are accepted once the checksum fits, but have no effect on the image.
    case kStartSegment:
    case kStartLinear:
        return 0;
    default:
        return Fail(kHexErrUnknownRecord, "unknown record type 0x%02X", static_cast<unsigned>(type));
    }
}

// Takes the input in chunks of any size; a token cut by the chunk's end waits in pending_. Errors
// stick: once error_ is set, further calls consume nothing and return it again.
int HexRecordReader::Feed(const uint8_t *data, size_t len)
{
    size_t i = 0;
    while (i < len && error_ == 0 && !ended_) {
        if (pending_len_ > 0) {
            // Continue the token cut at the end of the previous chunk.
            while (i < len && !IsSpace(data[i])) {
                if (pending_len_ == kMaxTokenChars) {
                    error_ = Fail(kHexErrSyntax, "a record longer than %u characters",
                                  static_cast<unsigned>(kMaxTokenChars));
                    return error_;
                }
                pending_[pending_len_++] = data[i++];
            }
            // The token may go on in the next chunk, so it is not applied before white space or
            // Finish ends it.
            if (i == len)
                break;
            error_ = ApplyToken(pending_, pending_len_);
            pending_len_ = 0;
            continue;
        }
        while (i < len && IsSpace(data[i])) {
            // Only the line feed counts, so a CR LF pair is one line.
            if (data[i] == '\n')
                ++line_;
            ++i;
        }
        const size_t start = i;
        // Fixed at the token's start, so a record completed in a later chunk is still reported on
        // its own line.
        tokenLine_ = line_;
        // A well-formed record's length follows from its count: when white space stands right
        // after it, the token is known without looking for its end.
        if (len - start > 3 && data[start] == ':') {
            const uint16_t count = Pair(data + start + 1);
            // Count 0x10 gives 1 + 2 * 21 = 43 characters. For kNotPair the result is meaningless,
            // and the next test discards it. White space inside that length still fails in
            // ApplyToken as a bad digit pair.
            const size_t end = start + 1 + 2 * (kRecordHeaderBytes + 1 + count);
            if (count != kNotPair && end < len && IsSpace(data[end])) {
                error_ = ApplyToken(data + start, end - start);
                i = end;
                continue;
            }
        }
        while (i < len && !IsSpace(data[i]))
            ++i;
        // Has to come before the copy below, which relies on the token fitting pending_. A chunk
        // that ended in white space copies nothing and leaves no token pending.
        if (i - start > kMaxTokenChars) {
            error_ = Fail(kHexErrSyntax, "a record longer than %u characters",
                          static_cast<unsigned>(kMaxTokenChars));
        } else if (i == len) {
            // The chunk may end inside the token: keep it for the next chunk or Finish.
            std::memcpy(pending_, data + start, i - start);
            pending_len_ = i - start;
        } else {
            error_ = ApplyToken(data + start, i - start);
        }
    }
    return error_;
}

// Applies a last record that no white space follows. Input that stops without an end-of-file
// record is no error.
int HexRecordReader::Finish()
{
    if (error_ == 0 && !ended_ && pending_len_ > 0)
        error_ = ApplyToken(pending_, pending_len_);
    pending_len_ = 0;
    return error_;
}

// The return value names the stage that failed, while cause receives the code from the pass
// itself. It stays 0 when the size limit or an allocation fails.
int BuildHexImage(const HexPass &pass, HexImage &image, int *cause, std::string *detail)
{
    image = HexImage();
    int code = 0;
    std::string text;
    if (cause == nullptr)
        cause = &code;
    if (detail == nullptr)
        detail = &text;
    *cause = 0;
    detail->clear();
    // What a failed pass says: the reader's record and line, or the file that did not read.
    const auto explain = [detail](const HexRecordReader &reader) {
        *detail = reader.ErrorText();
        if (detail->empty())
            *detail = "the file cannot be read";
    };

    ScanSink scan;
    {
        HexRecordReader reader(scan);
        *cause = pass(reader);
        if (*cause != 0)
            explain(reader);
    }
    if (*cause == 0 && !scan.any) {
        *cause = kHexErrSyntax; // no data record: there is no image to size
        *detail = "no data record in the file";
    }
    if (*cause != 0)
        return kHexErrScan;

    // Kept in 64 bits because data spanning the whole address space has a size of 2^32. Data from
    // 0x08000000 to 0x080000FF gives 0x100.
    const uint64_t size = scan.highest + 1 - scan.lowest;
    // Checked before allocating: two records far apart are enough to ask for a huge buffer.
    if (size > kMaxImageBytes) {
        char line[160];
        std::snprintf(line, sizeof line, "the data spans 0x%llX bytes (0x%llX to 0x%llX), more than %llu MiB",
                      static_cast<unsigned long long>(size), static_cast<unsigned long long>(scan.lowest),
                      static_cast<unsigned long long>(scan.highest),
                      static_cast<unsigned long long>(kMaxImageBytes >> 20));
        *detail = line;
        return kHexErrAllocData;
    }
    const size_t dataBytes = static_cast<size_t>(size) + kImageSpareBytes;
    HexImage built;
    built.StartAddress = static_cast<uint32_t>(scan.lowest);
    built.Size = static_cast<uint32_t>(size);
    built.Data.reset(new (std::nothrow) uint8_t[dataBytes]);
    if (!built.Data)
        return kHexErrAllocData;
    built.InUse.reset(new (std::nothrow) uint8_t[built.InUseBytes()]);
    if (!built.InUse)
        return kHexErrAllocInUse;
    // Gaps between records and the spare bytes past Size read as 0xFF; this must precede the
    // second pass, which writes only the bytes the records hold.
    std::memset(built.Data.get(), 0xFF, dataBytes);
    std::memset(built.InUse.get(), 0, built.InUseBytes());

    LoadSink load(built);
    {
        HexRecordReader reader(load);
        *cause = pass(reader);
        if (*cause != 0)
            explain(reader);
    }
    if (*cause != 0)
        return kHexErrLoad;
    image = std::move(built);
    return 0;
}

int LoadHexImageFromBytes(const uint8_t *data, size_t len, HexImage &image, int *cause, std::string *detail)
{
    return BuildHexImage(
        [data, len](HexRecordReader &reader) {
            const int rc = reader.Feed(data, len);
            return rc != 0 ? rc : reader.Finish();
        },
        image, cause, detail);
}

int LoadHexImage(const std::string &path, HexImage &image, int *cause, std::string *detail)
{
    // Lives outside the lambda so that the second pass reuses the first one's buffer.
    std::vector<uint8_t> block;
    return BuildHexImage(
        [&path, &block](HexRecordReader &reader) {
            std::FILE *f = std::fopen(path.c_str(), "rb");
            if (f == nullptr)
                return kHexErrOpen;
            block.resize(kFileBlockBytes);
            int rc = 0;
            while (rc == 0 && !reader.SawEndRecord()) {
                const size_t got = std::fread(block.data(), 1, block.size(), f);
                if (got == 0) {
                    // A read of 0 bytes is either the end or a failure. On a failure the reader
                    // has no error text, so BuildHexImage reports that the file cannot be read.
                    rc = std::ferror(f) ? kHexErrOpen : reader.Finish();
                    break;
                }
                rc = reader.Feed(block.data(), got);
            }
            std::fclose(f);
            return rc;
        },
        image, cause, detail);
}

} // namespace hexfile
