// Any bytes as a radio image (".spihex" text).
//  - As one line: a record is only accepted when it is well-formed (':', hex digits, the
//    length its count asks for, type 0 to 5, at most 32 data bytes, a
//    correct checksum), and then holds exactly what the line says. A record built from the
//    input is accepted in upper and lower case, and refused with a CR LF line end or a wrong
//    checksum.
//  - As a file: cutting it into regions and chunks ends in one of the named results; collecting
//    and programming give the same regions; every chunk is a PROG_FLASH_REQ of at most 1024
//    words; a refused chunk ends the pass; the table never holds more than its 10 regions.

#include "fuzz_support.h"
#include "spihex.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

int Digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

int ByteAt(const std::string &s, size_t pos)
{
    if (pos + 1 >= s.size())
        return -1;
    const int hi = Digit(s[pos]);
    const int lo = Digit(s[pos + 1]);
    return hi < 0 || lo < 0 ? -1 : hi << 4 | lo;
}

// The record as the line spells it, when the line is well-formed; false otherwise.
bool Decode(const std::string &line, hex_record_t &r)
{
    if (line.size() < 11 || line[0] != ':')
        return false;
    const int n = ByteAt(line, 1);
    if (n < 0 || n > hex_record_t::kMaxData)
        return false;
    const bool bare = n == 0 && line.size() == 11;
    // The parser counts the characters; which character ends the line is not looked at.
    if (!bare && line.size() != static_cast<size_t>(2 * n + 12))
        return false;
    const int ah = ByteAt(line, 3);
    const int al = ByteAt(line, 5);
    const int type = ByteAt(line, 7);
    if (ah < 0 || al < 0 || type < 0 || type > 5)
        return false;
    unsigned sum = static_cast<unsigned>(n + ah + al + type);
    for (int i = 0; i < n; ++i) {
        const int b = ByteAt(line, 9 + 2 * static_cast<size_t>(i));
        if (b < 0)
            return false;
        r.data[i] = static_cast<uint8_t>(b);
        sum += static_cast<unsigned>(b);
    }
    const int check = ByteAt(line, 9 + 2 * static_cast<size_t>(n));
    if (check < 0 || static_cast<uint8_t>(-sum) != check)
        return false;
    r.len = static_cast<uint8_t>(n);
    r.addr = static_cast<uint16_t>(ah << 8 | al);
    r.type = static_cast<uint8_t>(type);
    r.checksum = static_cast<uint8_t>(check);
    return true;
}

// The parser on exactly the bytes of the line and its zero, so that a read past them is seen.
bool Parse(const std::string &line, hex_record_t &r)
{
    std::unique_ptr<char[]> copy(new char[line.size() + 1]);
    std::memcpy(copy.get(), line.c_str(), line.size() + 1);
    return spihex_data_parse(copy.get(), &r);
}

std::string Format(const uint8_t *bytes, size_t n, bool lower, const char *end, int checkDelta)
{
    const char *fmt = lower ? "%02x" : "%02X";
    std::string s = ":";
    char two[3];
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, fmt, bytes[i]);
        s += two;
        sum += bytes[i];
    }
    std::snprintf(two, sizeof two, fmt, static_cast<uint8_t>(-sum + static_cast<unsigned>(checkDelta)));
    return s + two + end;
}

void CheckLine(const uint8_t *data, size_t size)
{
    const std::string line(reinterpret_cast<const char *>(data),
                           strnlen(reinterpret_cast<const char *>(data), size));
    hex_record_t parsed;
    hex_record_t expected;
    if (Parse(line, parsed)) {
        FUZZ_REQUIRE(Decode(line, expected));
        FUZZ_REQUIRE(parsed.len == expected.len && parsed.addr == expected.addr &&
                     parsed.type == expected.type);
        FUZZ_REQUIRE(parsed.checksum == expected.checksum);
        FUZZ_REQUIRE(std::memcmp(parsed.data, expected.data, expected.len) == 0);
    }

    // A record from the input: count, address, type 0 to 5, data.
    if (size < 4)
        return;
    uint8_t rec[4 + hex_record_t::kMaxData];
    const size_t n = std::min<size_t>(data[0] % (hex_record_t::kMaxData + 1), size - 4);
    rec[0] = static_cast<uint8_t>(n);
    rec[1] = data[1];
    rec[2] = data[2];
    rec[3] = static_cast<uint8_t>(data[3] % 6);
    std::memcpy(rec + 4, data + 4, n);
    for (bool lower : {false, true}) {
        const std::string good = Format(rec, 4 + n, lower, "\n", 0);
        FUZZ_REQUIRE(Parse(good, parsed));
        FUZZ_REQUIRE(parsed.len == n && parsed.addr == (rec[1] << 8 | rec[2]) && parsed.type == rec[3]);
        FUZZ_REQUIRE(std::memcmp(parsed.data, rec + 4, n) == 0);
        FUZZ_REQUIRE(!Parse(Format(rec, 4 + n, lower, "\r\n", 0), parsed));
        FUZZ_REQUIRE(!Parse(Format(rec, 4 + n, lower, "\n", 1 + data[0] % 255), parsed));
        if (n == 0)
            FUZZ_REQUIRE(Parse(Format(rec, 4, lower, "", 0), parsed)); // a last line without its LF
    }
}

bool SameRegions(const ZekRegionTable &a, const ZekRegionTable &b)
{
    if (a.count != b.count)
        return false;
    for (int i = 0; i < a.count; ++i)
        if (a.region[i].start != b.region[i].start || a.region[i].end != b.region[i].end)
            return false;
    return true;
}

struct PassRecord {
    SpihexResult result = SpihexResult::Ok;
    ZekRegionTable table;
    int chunks = 0;
};

// One pass; in mode 1 the chunk sink accepts `accept` chunks (-1: all) and refuses the next.
PassRecord RunPass(const QByteArray &file, int mode, int accept)
{
    PassRecord r;
    SpihexPass pass;
    pass.mode = mode;
    qint64 lastPosition = 0;
    pass.progress = [&](qint64 position) {
        FUZZ_REQUIRE(position > lastPosition && position <= file.size());
        FUZZ_REQUIRE(position - lastPosition <= kZekLineMax);
        lastPosition = position;
    };
    pass.program = [&](const uint8_t *payload, int len) {
        FUZZ_REQUIRE(mode == 1);
        FUZZ_REQUIRE(len > 1 + kZekChunkHeader && len <= 1 + kZekChunkFull);
        FUZZ_REQUIRE(payload[0] == kZekProgFlashReq);
        const int words = payload[5] | payload[6] << 8;
        FUZZ_REQUIRE(words >= 1 && words <= kZekChunkData / 2);
        FUZZ_REQUIRE(len == 1 + kZekChunkHeader + 2 * words);
        if (accept >= 0 && r.chunks >= accept)
            return false;
        ++r.chunks;
        return true;
    };
    r.result = spihex_build_regions(file, pass, r.table);
    FUZZ_REQUIRE(r.table.count >= 0 && r.table.count <= kZekMaxRegions);
    return r;
}

void CheckFile(const uint8_t *data, size_t size)
{
    const QByteArray file(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const PassRecord collect = RunPass(file, 0, -1);
    FUZZ_REQUIRE(collect.chunks == 0);
    const PassRecord program = RunPass(file, 1, -1);
    FUZZ_REQUIRE(program.result == collect.result);
    FUZZ_REQUIRE(SameRegions(program.table, collect.table));
    if (program.result == SpihexResult::Ok && program.table.count == 0)
        FUZZ_REQUIRE(program.chunks == 0);
    if (program.chunks > 0) {
        // Refusing a chunk ends the pass there.
        const int accept = static_cast<int>(size % static_cast<size_t>(program.chunks));
        const PassRecord refused = RunPass(file, 1, accept);
        FUZZ_REQUIRE(refused.result == SpihexResult::ChunkFailed);
        FUZZ_REQUIRE(refused.chunks == accept);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        return true;
    }();
    FUZZ_REQUIRE(quiet);
    CheckLine(data, size);
    CheckFile(data, size);
    return 0;
}
