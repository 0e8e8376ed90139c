#pragma once
// The radio image of the upgrade package: ".spihex" Intel HEX text cut into flash regions and
// 2048-byte PROG_FLASH_REQ chunks. Pure byte handling, so it can be table-tested; the upgrade
// worker feeds it the file's bytes and sends the chunks (upgradezek.cpp).

#include <QByteArray>

#include <cstdint>
#include <functional>

// One record of a ".spihex" line.
struct hex_record_t {
    static constexpr int kMaxData = 32;
    uint8_t len = 0; // data bytes
    uint16_t addr = 0;
    uint8_t type = 0; // 0 to 5
    uint8_t data[kMaxData] = {};
    uint8_t checksum = 0;
};

// A well-formed record with a correct checksum. `line` is zero-terminated; a record with n data
// bytes is exactly 2n + 12 characters with its line feed, an empty record may also be the 11
// characters of a last line without one. Each rejection is logged.
bool spihex_data_parse(const char *line, hex_record_t *p_hex_record_t);

constexpr int kZekMaxRegions = 10;
constexpr uint8_t kZekProgFlashReq = 0x11;
constexpr int kZekChunkData = 2048;                            // bytes per program chunk (1024 words)
constexpr int kZekChunkHeader = 6;                             // address and word count after the primitive
constexpr int kZekChunkFull = kZekChunkHeader + kZekChunkData; // fill level of a full chunk
constexpr int kZekLineMax = 99;                                // bytes one line read takes at most

struct ZekRegion {
    uint32_t start = 0; // address of the region's first chunk
    uint32_t end = 0;   // address after its last programmed byte
    uint32_t crc = 0;   // CRC-32 of its chunk bytes in programming order
};

struct ZekRegionTable {
    int count = 0;
    ZekRegion region[kZekMaxRegions];
    uint32_t running_crc = 0xFFFFFFFFu;
};

enum class SpihexResult {
    Ok,
    NoEndRecord,        // the bytes ran out before the end-of-file record
    BadLine,            // spihex_data_parse refused a line
    TooManyRegions,     // the image needs more regions than the table holds
    RecordCrossesChunk, // a data record does not fit the rest of its chunk
    ChunkFailed,        // the chunk sink refused a chunk
};

// Mode 0 only builds `table`; mode 1 also hands every chunk to `program` (the PROG_FLASH_REQ
// payload from the primitive on, and its length) and accumulates the region CRCs over the
// chunks it accepted. `progress` gets the read position after each line.
struct SpihexPass {
    int mode = 0;
    std::function<bool(const uint8_t *payload, int len)> program;
    std::function<void(qint64 position)> progress;
};

SpihexResult spihex_build_regions(const QByteArray &file, const SpihexPass &pass, ZekRegionTable &table);
