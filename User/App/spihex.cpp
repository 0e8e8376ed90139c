#include "spihex.h"

#include "checksum.h"
#include "logline.h"

#include <algorithm>
#include <cstring>

namespace
{

constexpr int kRecordOverhead = 12; // ':', count, address, type, checksum, line feed
constexpr int kEmptyRecordNoLf = 11;
constexpr uint8_t kTypeData = 0;
constexpr uint8_t kTypeEnd = 1;
constexpr uint8_t kTypeExtLinear = 4;
constexpr uint8_t kTypeMax = 5;
constexpr uint32_t kSegmentSpan = 0x10000;
constexpr uint8_t kPadByte = 0xFF;

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The byte at characters pos and pos + 1, or -1 for a character that is no hex digit.
int hex_byte(const char *line, int pos)
{
    const int hi = hex_digit(line[pos]);
    const int lo = hex_digit(line[pos + 1]);
    return (hi < 0 || lo < 0) ? -1 : (hi << 4 | lo);
}

// The PROG_FLASH_REQ being filled and the bookkeeping of one pass.
class Assembler
{
  public:
    Assembler(const SpihexPass &pass_in, ZekRegionTable &table_out) : pass(pass_in), table(table_out)
    {
        table = ZekRegionTable{};
        payload[0] = kZekProgFlashReq;
    }

    SpihexResult record(const hex_record_t &rec)
    {
        switch (rec.type) {
        case kTypeExtLinear:
            return segment(rec);
        case kTypeData:
            return data(rec);
        default:
            return SpihexResult::Ok; // types 2, 3 and 5 carry nothing for the flash
        }
    }

    // The end record: the last chunk goes out with the words it holds, the open region closes.
    SpihexResult finish()
    {
        if (holds_data()) {
            if ((fill - kZekChunkHeader) % 2 != 0)
                payload[1 + fill++] = kPadByte;
            const int bytes = fill - kZekChunkHeader;
            set_word_count(static_cast<uint16_t>(bytes / 2));
            if (!flush())
                return SpihexResult::ChunkFailed;
            region_end = chunk_addr + static_cast<uint32_t>(bytes);
        }
        if (table.count > 0)
            close_region();
        return SpihexResult::Ok;
    }

  private:
    bool holds_data() const { return fill > kZekChunkHeader; }

    void set_word_count(uint16_t words)
    {
        payload[5] = static_cast<uint8_t>(words);
        payload[6] = static_cast<uint8_t>(words >> 8);
    }

    SpihexResult segment(const hex_record_t &rec)
    {
        upper = static_cast<uint32_t>(rec.data[0]) << 8 | rec.data[1];
        data_seen = false;
        segment_changed = true;
        if (holds_data()) {
            std::memset(payload + 1 + fill, kPadByte, static_cast<size_t>(kZekChunkFull - fill));
            fill = kZekChunkFull;
            if (!flush_full())
                return SpihexResult::ChunkFailed;
        }
        return SpihexResult::Ok;
    }

    SpihexResult data(const hex_record_t &rec)
    {
        if (rec.len == 0)
            return SpihexResult::Ok; // an empty record would open a chunk nothing fills
        if (data_seen && rec.addr != expected) {
            if (holds_data()) {
                // Fill the gap inside the chunk with erased bytes.
                const int gap = static_cast<uint16_t>(rec.addr - expected);
                const int pad = std::min(gap, kZekChunkFull - fill);
                std::memset(payload + 1 + fill, kPadByte, static_cast<size_t>(pad));
                fill += pad;
                if (fill == kZekChunkFull) {
                    if (!flush_full())
                        return SpihexResult::ChunkFailed;
                    new_region_due = true;
                }
            } else {
                // The gap starts right where a full chunk ended: the bytes between were never
                // programmed, so they must not lie inside a checked region.
                new_region_due = true;
            }
        }
        data_seen = true;
        expected = static_cast<uint16_t>(rec.addr + rec.len);

        if (fill == 0) {
            const uint32_t addr = upper << 16 | rec.addr;
            bool new_region = first_chunk || new_region_due;
            if (segment_changed) {
                // A new segment continues the region only when it carries on exactly where the
                // flushed chunks ended and one segment above the previous segment's first chunk.
                if (addr != segment_first + kSegmentSpan || addr != region_end)
                    new_region = true;
                segment_first = addr;
                segment_changed = false;
            }
            first_chunk = false;
            new_region_due = false;
            chunk_addr = addr;
            payload[1] = static_cast<uint8_t>(addr);
            payload[2] = static_cast<uint8_t>(addr >> 8);
            payload[3] = static_cast<uint8_t>(addr >> 16);
            payload[4] = static_cast<uint8_t>(addr >> 24);
            set_word_count(kZekChunkData / 2);
            fill = kZekChunkHeader;
            if (new_region && !start_region(addr))
                return SpihexResult::TooManyRegions;
        }
        if (fill + rec.len > kZekChunkFull) {
            LOG_TRACE() << "record crosses the end of a program chunk at" << rec.addr;
            return SpihexResult::RecordCrossesChunk;
        }
        std::memcpy(payload + 1 + fill, rec.data, rec.len);
        fill += rec.len;
        if (fill == kZekChunkFull && !flush_full())
            return SpihexResult::ChunkFailed;
        return SpihexResult::Ok;
    }

    bool start_region(uint32_t addr)
    {
        if (region_end != 0)
            close_region();
        if (table.count == kZekMaxRegions) {
            LOG_TRACE() << "the image needs more than" << kZekMaxRegions << "flash regions";
            return false;
        }
        table.region[table.count].start = addr;
        ++table.count;
        return true;
    }

    void close_region()
    {
        ZekRegion &r = table.region[table.count - 1];
        r.end = region_end;
        r.crc = ~table.running_crc;
        table.running_crc = checksum::kCrc32Init;
    }

    bool flush_full()
    {
        if (!flush())
            return false;
        region_end = chunk_addr + kZekChunkData;
        return true;
    }

    // Sends the chunk in mode 1 and feeds its data into the region's CRC.
    bool flush()
    {
        const int bytes = fill - kZekChunkHeader;
        fill = 0;
        if (pass.mode != 1)
            return true;
        if (!pass.program || !pass.program(payload, bytes + kZekChunkHeader + 1))
            return false;
        table.running_crc = checksum::crc32_update(table.running_crc, payload + 1 + kZekChunkHeader,
                                                   static_cast<size_t>(bytes));
        return true;
    }

    const SpihexPass &pass;
    ZekRegionTable &table;
    uint8_t payload[1 + kZekChunkFull] = {};
    int fill = 0; // bytes after the primitive; 0 while no chunk is open
    uint32_t chunk_addr = 0;
    uint32_t upper = 0;
    bool data_seen = false;
    uint16_t expected = 0;
    uint32_t region_end = 0;
    bool segment_changed = false;
    uint32_t segment_first = 0;
    bool first_chunk = true;
    bool new_region_due = false;
};

} // namespace

bool spihex_data_parse(const char *line, hex_record_t *p_hex_record_t)
{
    if (line == nullptr || p_hex_record_t == nullptr || line[0] != ':') {
        LOG_TRACE() << "file err";
        return false;
    }
    const int length = static_cast<int>(std::strlen(line));
    const int count = length >= 3 ? hex_byte(line, 1) : -1;
    if (count < 0) {
        LOG_TRACE() << "file err";
        return false;
    }
    const bool fits = (count == 0 && length == kEmptyRecordNoLf) ||
                      (count <= hex_record_t::kMaxData && length == 2 * count + kRecordOverhead);
    if (!fits) {
        LOG_TRACE() << "str len err : " << length << " record len : " << count;
        return false;
    }
    // A full-length line carries its line feed as its last character; anything else there
    // (a lone carriage return, a stray character on a last line) is not a record.
    if (length == 2 * count + kRecordOverhead && line[length - 1] != '\n') {
        LOG_TRACE() << "file err";
        return false;
    }
    hex_record_t &rec = *p_hex_record_t;
    const int addr_hi = hex_byte(line, 3);
    const int addr_lo = hex_byte(line, 5);
    const int type = hex_byte(line, 7);
    if (addr_hi < 0 || addr_lo < 0 || type < 0) {
        LOG_TRACE() << "file err";
        return false;
    }
    if (type > kTypeMax) {
        LOG_TRACE() << "p_hex_record_t->type err";
        return false;
    }
    rec.len = static_cast<uint8_t>(count);
    rec.addr = static_cast<uint16_t>(addr_hi << 8 | addr_lo);
    rec.type = static_cast<uint8_t>(type);
    uint8_t sum = static_cast<uint8_t>(count + addr_hi + addr_lo + type);
    for (int i = 0; i < count; ++i) {
        const int b = hex_byte(line, 9 + 2 * i);
        if (b < 0) {
            LOG_TRACE() << "file err";
            return false;
        }
        rec.data[i] = static_cast<uint8_t>(b);
        sum = static_cast<uint8_t>(sum + b);
    }
    const int checksum = hex_byte(line, 9 + 2 * count);
    if (checksum < 0) {
        LOG_TRACE() << "file err";
        return false;
    }
    rec.checksum = static_cast<uint8_t>(checksum);
    if (static_cast<uint8_t>(-sum) != rec.checksum) {
        LOG_TRACE() << "check sum err";
        return false;
    }
    return true;
}

SpihexResult spihex_build_regions(const QByteArray &file, const SpihexPass &pass, ZekRegionTable &table)
{
    Assembler assembler(pass, table);
    const qint64 size = file.size();
    qint64 pos = 0;
    char line[kZekLineMax + 1];
    while (pos < size) {
        // One line as a line read with a 100-byte buffer takes it: up to and with its line
        // feed, at most 99 bytes.
        int n = 0;
        while (n < kZekLineMax && pos < size) {
            const char c = file.at(static_cast<int>(pos++));
            line[n++] = c;
            if (c == '\n')
                break;
        }
        line[n] = '\0';
        if (pass.progress)
            pass.progress(pos);
        hex_record_t rec;
        if (!spihex_data_parse(line, &rec))
            return SpihexResult::BadLine;
        if (rec.type == kTypeEnd)
            return assembler.finish();
        const SpihexResult r = assembler.record(rec);
        if (r != SpihexResult::Ok)
            return r;
    }
    return SpihexResult::NoEndRecord;
}
