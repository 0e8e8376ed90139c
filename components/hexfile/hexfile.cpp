#include "hexfile.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace hexfile
{

namespace
{

constexpr uint8_t kNotHex = 0xFF;
constexpr uint16_t kNotPair = 0x100;
constexpr size_t kRecordHeaderBytes = 4; // count, address high, address low, type
constexpr size_t kFileBlockBytes = 1024 * 1024;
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
        MarkInUse(image_.InUse.get(), pos, count);
        return 0;
    }

  private:
    HexImage &image_;
};

} // namespace

HexRecordReader::HexRecordReader(HexRecordSink &sink) : sink_(sink) {}

int HexRecordReader::ApplyToken(const uint8_t *tok, size_t len)
{
    if (tok[0] != ':')
        return kHexErrSyntax;
    const size_t digits = len - 1;
    // A record is count, address, type, count data bytes and the checksum, as digit pairs.
    if (digits % 2 != 0 || digits / 2 < kRecordHeaderBytes + 1)
        return kHexErrSyntax;
    uint8_t rec[kMaxTokenChars / 2];
    const size_t nbytes = digits / 2;
    unsigned sum = 0;
    for (size_t i = 0; i < nbytes; ++i) {
        const uint16_t b = Pair(tok + 1 + 2 * i);
        if (b == kNotPair)
            return kHexErrSyntax;
        rec[i] = static_cast<uint8_t>(b);
        sum += b;
    }
    const size_t count = rec[0];
    // The count must fit the digits the token holds: reading past them would take bytes that
    // belong to no record.
    if (nbytes != kRecordHeaderBytes + count + 1)
        return kHexErrSyntax;
    if ((sum & 0xFFu) != 0)
        return kHexErrChecksum;
    const uint8_t type = rec[3];
    const uint32_t offset = static_cast<uint32_t>(rec[1]) << 8 | rec[2];
    const uint8_t *data = rec + kRecordHeaderBytes;
    switch (type) {
    case kData:
        return count == 0 ? 0 : sink_.OnData(base_ + offset, data, count);
    case kEndOfFile:
        ended_ = true;
        return 0;
    case kExtendedSegment:
    case kExtendedLinear: {
        if (count != 2)
            return kHexErrSyntax;
        const uint64_t value = static_cast<uint64_t>(data[0]) << 8 | data[1];
        base_ = type == kExtendedSegment ? value * 16 : value * 65536;
        return 0;
    }
    case kStartSegment:
    case kStartLinear:
        return 0;
    default:
        return kHexErrUnknownRecord;
    }
}

int HexRecordReader::Feed(const uint8_t *data, size_t len)
{
    size_t i = 0;
    while (i < len && error_ == 0 && !ended_) {
        if (pending_len_ > 0) {
            // Continue the token cut at the end of the previous chunk.
            while (i < len && !IsSpace(data[i])) {
                if (pending_len_ == kMaxTokenChars) {
                    error_ = kHexErrSyntax;
                    return error_;
                }
                pending_[pending_len_++] = data[i++];
            }
            if (i == len)
                break;
            error_ = ApplyToken(pending_, pending_len_);
            pending_len_ = 0;
            continue;
        }
        while (i < len && IsSpace(data[i]))
            ++i;
        const size_t start = i;
        // A well-formed record's length follows from its count: when white space stands right
        // after it, the token is known without looking for its end.
        if (len - start > 3 && data[start] == ':') {
            const uint16_t count = Pair(data + start + 1);
            const size_t end = start + 1 + 2 * (kRecordHeaderBytes + 1 + count);
            if (count != kNotPair && end < len && IsSpace(data[end])) {
                error_ = ApplyToken(data + start, end - start);
                i = end;
                continue;
            }
        }
        while (i < len && !IsSpace(data[i]))
            ++i;
        if (i - start > kMaxTokenChars) {
            error_ = kHexErrSyntax;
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

int HexRecordReader::Finish()
{
    if (error_ == 0 && !ended_ && pending_len_ > 0)
        error_ = ApplyToken(pending_, pending_len_);
    pending_len_ = 0;
    return error_;
}

int BuildHexImage(const HexPass &pass, HexImage &image, int *cause)
{
    image = HexImage();
    int detail = 0;
    if (cause == nullptr)
        cause = &detail;
    *cause = 0;

    ScanSink scan;
    {
        HexRecordReader reader(scan);
        *cause = pass(reader);
    }
    if (*cause == 0 && !scan.any)
        *cause = kHexErrSyntax; // no data record: there is no image to size
    if (*cause != 0)
        return kHexErrScan;

    const uint64_t size = scan.highest + 1 - scan.lowest;
    if (size > kMaxImageBytes)
        return kHexErrAllocData;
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
    std::memset(built.Data.get(), 0xFF, dataBytes);
    std::memset(built.InUse.get(), 0, built.InUseBytes());

    LoadSink load(built);
    {
        HexRecordReader reader(load);
        *cause = pass(reader);
    }
    if (*cause != 0)
        return kHexErrLoad;
    image = std::move(built);
    return 0;
}

int LoadHexImageFromBytes(const uint8_t *data, size_t len, HexImage &image, int *cause)
{
    return BuildHexImage(
        [data, len](HexRecordReader &reader) {
            const int rc = reader.Feed(data, len);
            return rc != 0 ? rc : reader.Finish();
        },
        image, cause);
}

int LoadHexImage(const std::string &path, HexImage &image, int *cause)
{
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
                    rc = std::ferror(f) ? kHexErrOpen : reader.Finish();
                    break;
                }
                rc = reader.Feed(block.data(), got);
            }
            std::fclose(f);
            return rc;
        },
        image, cause);
}

} // namespace hexfile
