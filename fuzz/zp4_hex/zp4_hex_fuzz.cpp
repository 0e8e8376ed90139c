// Any bytes as an Intel HEX file. The load ends in 0 or one of the loader's error codes (with
// the reader's cause behind a 27 or 28); the bytes fed in any chunking, and streamed from a
// file, give the same records and the same result; a loaded image is exactly the data records
// laid over 0xFF, within the size bound.

#include "fuzz_support.h"
#include "hexfile.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace
{

using hexfile::HexImage;
using hexfile::HexRecordReader;
using hexfile::HexRecordSink;

struct Record {
    uint64_t address;
    std::vector<uint8_t> bytes;
    bool operator==(const Record &o) const { return address == o.address && bytes == o.bytes; }
};

class RecordingSink : public HexRecordSink
{
  public:
    int OnData(uint64_t address, const uint8_t *bytes, size_t count) override
    {
        // A record carries 1 to 255 bytes; the address is at most a 32-bit base plus 16 bits.
        FUZZ_REQUIRE(count >= 1 && count <= 255);
        FUZZ_REQUIRE(address <= 0xFFFF0000ull + 0xFFFFull);
        records.push_back(Record{address, std::vector<uint8_t>(bytes, bytes + count)});
        return 0;
    }
    std::vector<Record> records;
};

// The reader's own result for the bytes fed in chunks whose sizes follow from `seed`.
int ReadInChunks(const uint8_t *data, size_t size, uint32_t seed, std::vector<Record> &records)
{
    RecordingSink sink;
    HexRecordReader reader(sink);
    size_t pos = 0;
    int rc = 0;
    while (rc == 0 && pos < size) {
        seed = seed * 1103515245u + 12345u;
        const size_t n = std::min<size_t>(size - pos, 1 + (seed >> 16) % 97);
        rc = reader.Feed(data + pos, n);
        pos += n;
    }
    if (rc == 0)
        rc = reader.Finish();
    records = std::move(sink.records);
    return rc;
}

bool IsCause(int c)
{
    return c == hexfile::kHexErrChecksum || c == hexfile::kHexErrOverflow ||
           c == hexfile::kHexErrUnknownRecord || c == hexfile::kHexErrSyntax ||
           c == hexfile::kHexErrLoadOverflow;
}

// The image against the records it was made of, laid over each other in file order.
void CheckImage(const HexImage &image, const std::vector<Record> &records)
{
    std::map<uint64_t, uint8_t> last;
    uint64_t lowest = UINT64_MAX;
    uint64_t highest = 0;
    for (const Record &r : records) {
        for (size_t i = 0; i < r.bytes.size(); ++i)
            last[r.address + i] = r.bytes[i];
        lowest = std::min(lowest, r.address);
        highest = std::max<uint64_t>(highest, r.address + r.bytes.size() - 1);
    }
    FUZZ_REQUIRE(!records.empty());
    FUZZ_REQUIRE(image.StartAddress == lowest);
    FUZZ_REQUIRE(image.Size == highest + 1 - lowest);
    FUZZ_REQUIRE(image.Size <= hexfile::kMaxImageBytes);
    FUZZ_REQUIRE(image.Data && image.InUse);
    for (const auto &[address, value] : last) {
        const size_t i = static_cast<size_t>(address - lowest);
        FUZZ_REQUIRE(image.IsInUse(i));
        FUZZ_REQUIRE(image.Data[i] == value);
    }
    // No bit beyond the given bytes, the spare bytes included.
    size_t bits = 0;
    for (size_t i = 0; i < image.InUseBytes(); ++i)
        bits += static_cast<size_t>(__builtin_popcount(image.InUse[i]));
    FUZZ_REQUIRE(bits == last.size());
    for (uint32_t i = 0; i < hexfile::kImageSpareBytes; ++i)
        FUZZ_REQUIRE(image.Data[image.Size + i] == 0xFF);
    // The gaps are 0xFF (checked in full for images of a sensible fuzzing size).
    if (image.Size <= (1u << 20))
        for (size_t i = 0; i < image.Size; ++i)
            FUZZ_REQUIRE(image.IsInUse(i) || image.Data[i] == 0xFF);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const char *dir = fuzz_support::EnterScratchDir();
    FUZZ_REQUIRE(dir != nullptr);

    // The records as the reader sees them, whole and in several chunkings.
    std::vector<Record> whole;
    int rcWhole = 0;
    {
        RecordingSink sink;
        HexRecordReader reader(sink);
        rcWhole = reader.Feed(data, size);
        rcWhole = rcWhole != 0 ? rcWhole : reader.Finish();
        whole = std::move(sink.records);
    }
    FUZZ_REQUIRE(rcWhole == 0 || IsCause(rcWhole));
    for (uint32_t seed : {0u, 1u, 0x9E3779B9u}) {
        std::vector<Record> chunked;
        FUZZ_REQUIRE(ReadInChunks(data, size, seed, chunked) == rcWhole);
        FUZZ_REQUIRE(chunked == whole);
    }

    HexImage fromBytes;
    int cause = -1;
    const int rc = hexfile::LoadHexImageFromBytes(data, size, fromBytes, &cause);
    switch (rc) {
    case 0:
        FUZZ_REQUIRE(cause == 0);
        CheckImage(fromBytes, whole);
        break;
    case hexfile::kHexErrScan:
    case hexfile::kHexErrLoad:
        FUZZ_REQUIRE(IsCause(cause));
        FUZZ_REQUIRE(!fromBytes.Data && !fromBytes.InUse);
        break;
    case hexfile::kHexErrAllocData: {
        // Only an image above the bound is refused here; nothing was allocated for it.
        FUZZ_REQUIRE(!whole.empty());
        uint64_t lowest = UINT64_MAX;
        uint64_t highest = 0;
        for (const Record &r : whole) {
            lowest = std::min(lowest, r.address);
            highest = std::max<uint64_t>(highest, r.address + r.bytes.size() - 1);
        }
        FUZZ_REQUIRE(highest + 1 - lowest > hexfile::kMaxImageBytes);
        FUZZ_REQUIRE(!fromBytes.Data);
        break;
    }
    default:
        FUZZ_REQUIRE(!"result outside the loader's error codes");
    }

    // The file wrapper streams the same bytes in blocks: same result, same image.
    std::FILE *f = std::fopen("input.hex", "wb");
    FUZZ_REQUIRE(f != nullptr);
    FUZZ_REQUIRE(std::fwrite(data, 1, size, f) == size);
    std::fclose(f);
    HexImage fromFile;
    int fileCause = -1;
    FUZZ_REQUIRE(hexfile::LoadHexImage("input.hex", fromFile, &fileCause) == rc);
    FUZZ_REQUIRE(fileCause == cause);
    if (rc == 0) {
        FUZZ_REQUIRE(fromFile.StartAddress == fromBytes.StartAddress && fromFile.Size == fromBytes.Size);
        FUZZ_REQUIRE(std::memcmp(fromFile.Data.get(), fromBytes.Data.get(), fromBytes.Size + 3) == 0);
        FUZZ_REQUIRE(std::memcmp(fromFile.InUse.get(), fromBytes.InUse.get(), fromBytes.InUseBytes()) == 0);
    }
    return 0;
}
