// The radio image cut into regions and program chunks, and the mails the tool receives: tables
// of small ".spihex" texts and received byte runs.

#include "checksum.h"
#include "serial_helpers.h"
#include "spihex.h"
#include "spihex_writer.h"
#include "zekmail.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

struct Chunk {
    uint32_t addr;
    int words;
    QByteArray data;
};

struct Pass {
    SpihexResult result;
    ZekRegionTable table;
    std::vector<Chunk> chunks;
    QStringList log;
};

Pass run_pass(const QByteArray &text, int mode)
{
    LogCapture capture;
    Pass out;
    SpihexPass pass;
    pass.mode = mode;
    pass.program = [&out](const uint8_t *p, int len) {
        EXPECT_EQ(p[0], kZekProgFlashReq);
        Chunk c;
        c.addr = uint32_t(p[1]) | uint32_t(p[2]) << 8 | uint32_t(p[3]) << 16 | uint32_t(p[4]) << 24;
        c.words = p[5] | p[6] << 8;
        c.data = QByteArray(reinterpret_cast<const char *>(p + 7), len - 7);
        out.chunks.push_back(c);
        return true;
    };
    out.result = spihex_build_regions(text, pass, out.table);
    out.log = LogCapture::lines();
    return out;
}

struct Region {
    uint32_t start, end;
};

SpihexImage image(std::initializer_list<std::pair<uint32_t, QByteArray>> runs)
{
    SpihexImage im;
    int seed = 0;
    for (const auto &r : runs) {
        im.runs[r.first] = r.second.isNull() ? pattern_bytes(0, seed) : r.second;
        ++seed;
    }
    return im;
}

struct ImageCase {
    const char *name;
    SpihexImage image;
    std::vector<Region> regions;
    std::vector<int> chunk_words; // word count of every chunk, in order
};

// Runs of n pattern bytes at addr.
std::pair<uint32_t, QByteArray> run(uint32_t addr, int n, int seed = 0)
{
    return {addr, pattern_bytes(n, seed + int(addr >> 12))};
}

} // namespace

TEST(SpihexRegions, ImagesGiveTheirRegionsChunksAndCrcs)
{
    std::vector<ImageCase> cases;
    // One segment of 0x2000 bytes: one region, four full chunks.
    cases.push_back({"one segment", image({run(0, 0x2000)}), {{0, 0x2000}}, {1024, 1024, 1024, 1024}});
    // 2049 bytes: a full chunk, then one byte padded with 0xFF to one word.
    cases.push_back({"final run of 2049", image({run(0, 2049)}), {{0, 0x802}}, {1024, 1}});
    // Segment 1 continues a fully used segment 0: one region.
    cases.push_back(
        {"segments 0 and 1", image({run(0, 0x20000)}), {{0, 0x20000}}, std::vector<int>(64, 1024)});
    // Segment 2 after segment 0: two regions.
    {
        std::vector<int> words(64, 1024);
        cases.push_back({"segments 0 and 2",
                         image({run(0, 0x10000), run(0x20000, 0x10000)}),
                         {{0, 0x10000}, {0x20000, 0x30000}},
                         words});
    }
    // A 16-byte gap inside a chunk is filled with 0xFF and stays in the region.
    cases.push_back({"16-byte gap", image({run(0, 0x40), run(0x50, 0x30)}), {{0, 0x80}}, {0x40}});
    // A gap that starts right where a full chunk ended opens a new region: the bytes between
    // are never programmed.
    cases.push_back({"gap at the end of a chunk",
                     image({run(0, 0x800), run(0x900, 0x20)}),
                     {{0, 0x800}, {0x900, 0x920}},
                     {1024, 16}});
    // A gap that fills the rest of the chunk: the next chunk starts a new region.
    cases.push_back({"gap filling the chunk",
                     image({run(0, 0x7E0), run(0x1000, 0x20)}),
                     {{0, 0x800}, {0x1000, 0x1020}},
                     {1024, 16}});
    // Segment 0 ends before 64 KiB, segment 1 starts at its offset 0: the bytes between were
    // never programmed, so segment 1 starts a region of its own.
    cases.push_back({"partly used segment 0, then segment 1",
                     image({run(0, 0x1000), run(0x10000, 0x40)}),
                     {{0, 0x1000}, {0x10000, 0x10040}},
                     {1024, 1024, 0x20}});
    // A segment change pads the open chunk to its full 2048 bytes.
    cases.push_back({"segment change pads the chunk",
                     image({run(0, 0x20), run(0x30000, 0x20)}),
                     {{0, 0x800}, {0x30000, 0x30020}},
                     {1024, 16}});
    cases.push_back({"only the end record", SpihexImage{}, {}, {}});

    for (const ImageCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray text = c.image.text();
        const Pass collect = run_pass(text, 0);
        ASSERT_EQ(collect.result, SpihexResult::Ok);
        EXPECT_TRUE(collect.chunks.empty());
        ASSERT_EQ(collect.table.count, int(c.regions.size()));
        for (size_t i = 0; i < c.regions.size(); ++i) {
            EXPECT_EQ(collect.table.region[i].start, c.regions[i].start) << i;
            EXPECT_EQ(collect.table.region[i].end, c.regions[i].end) << i;
        }

        const Pass program = run_pass(text, 1);
        ASSERT_EQ(program.result, SpihexResult::Ok);
        ASSERT_EQ(program.table.count, collect.table.count);
        std::vector<int> words;
        for (const Chunk &ch : program.chunks) {
            words.push_back(ch.words);
            EXPECT_EQ(ch.data.size(), 2 * ch.words);
            // Every chunk carries exactly what the flash must hold there.
            EXPECT_EQ(ch.data, c.image.flash(ch.addr, ch.addr + uint32_t(ch.data.size())));
        }
        EXPECT_EQ(words, c.chunk_words);
        for (int i = 0; i < program.table.count; ++i) {
            const ZekRegion &r = program.table.region[i];
            EXPECT_EQ(r.start, collect.table.region[i].start);
            EXPECT_EQ(r.end, collect.table.region[i].end);
            // The module computes its CRC over the flash range: the local one must match it.
            const QByteArray flash = c.image.flash(r.start, r.end);
            EXPECT_EQ(r.crc, checksum::crc32(reinterpret_cast<const uint8_t *>(flash.constData()),
                                             size_t(flash.size())))
                << i;
        }
    }
}

TEST(SpihexRegions, ElevenRegionsAreRefusedBeforeAnyChunkIsSent)
{
    SpihexImage im;
    for (uint32_t seg = 0; seg < 11; ++seg)
        im.runs[seg * 0x20000] = pattern_bytes(0x800, int(seg));
    const Pass collect = run_pass(im.text(), 0);
    EXPECT_EQ(collect.result, SpihexResult::TooManyRegions);

    im.runs.remove(10 * 0x20000);
    const Pass ten = run_pass(im.text(), 0);
    EXPECT_EQ(ten.result, SpihexResult::Ok);
    EXPECT_EQ(ten.table.count, 10);
}

TEST(SpihexRegions, BrokenFilesEndThePass)
{
    struct Case {
        const char *name;
        QByteArray text;
        SpihexResult result;
        QString log; // the parser's own line, when there is one
    };
    const QByteArray data = hex_line(0, 0, pattern_bytes(16));
    QByteArray long_record = hex_line(0, 0, pattern_bytes(33));
    const Case cases[] = {
        {"end record without its line feed", data + end_line(""), SpihexResult::Ok, {}},
        {"end record with CR LF", data + end_line("\r\n"), SpihexResult::BadLine,
         "str len err :  13  record len :  0"},
        {"data record with CR LF", hex_line(0, 0, pattern_bytes(16), "\r\n") + end_line(),
         SpihexResult::BadLine, "str len err :  45  record len :  16"},
        {"33 data bytes with a correct checksum", long_record + end_line(), SpihexResult::BadLine,
         "str len err :  78  record len :  33"},
        {"no end record", data, SpihexResult::NoEndRecord, {}},
        {"empty file", QByteArray(), SpihexResult::NoEndRecord, {}},
        {"wrong checksum", QByteArray(":0100000041BF\n") + end_line(), SpihexResult::BadLine,
         "check sum err"},
        {"record type 6", hex_line(6, 0, QByteArray()) + end_line(), SpihexResult::BadLine,
         "p_hex_record_t->type err"},
        {"no colon", QByteArray("0100000041BE\n") + end_line(), SpihexResult::BadLine, "file err"},
        {"no hex digit", QByteArray(":01000000G1BE\n") + end_line(), SpihexResult::BadLine, "file err"},
        {"last end record with a carriage return where the line feed belongs", data + ":00000001FF\r",
         SpihexResult::BadLine, "file err"},
        {"stray character after a last end record", data + ":00000001FFX", SpihexResult::BadLine, "file err"},
        {"lower-case digits",
         hex_line(0, 0x10, pattern_bytes(4)).toLower() + end_line(),
         SpihexResult::Ok,
         {}},
        {"ignored record types",
         hex_line(2, 0, QByteArray(2, 0)) + hex_line(3, 0, QByteArray(4, 0)) +
             hex_line(5, 0, QByteArray(4, 0)) + data + end_line(),
         SpihexResult::Ok,
         {}},
        // Records after a gap that would not fit the rest of the chunk.
        {"record crossing a chunk end",
         hex_line(0, 0, pattern_bytes(24)) + hex_line(0, 0x7F0, pattern_bytes(24)) + end_line(),
         SpihexResult::RecordCrossesChunk,
         {}},
        {"line longer than a line read takes", ":" + QByteArray(120, '0') + "\n" + end_line(),
         SpihexResult::BadLine, "str len err :  99  record len :  0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Pass p = run_pass(c.text, 1);
        EXPECT_EQ(p.result, c.result);
        if (!c.log.isEmpty()) {
            ASSERT_FALSE(p.log.isEmpty());
            EXPECT_TRUE(p.log.last().endsWith("\n " + c.log)) << qPrintable(p.log.last());
        }
        if (c.result == SpihexResult::BadLine) {
            EXPECT_TRUE(p.chunks.empty());
        }
    }
}

TEST(ZekMailUnpack, FirstMailInTheBytes)
{
    auto mail = [](const QByteArray &payload, int crc_delta = 0) {
        const uint16_t crc = static_cast<uint16_t>(
            checksum::crc16_xmodem(reinterpret_cast<const uint8_t *>(payload.constData()),
                                   size_t(payload.size())) +
            crc_delta);
        QByteArray m;
        m.append(char(0x46)).append(char(payload.size())).append(char(payload.size() >> 8)).append(payload);
        return m.append(char(crc)).append(char(crc >> 8));
    };
    const QByteArray cfm = mail(QByteArray::fromHex("0e010c0c"));
    struct Case {
        const char *name;
        QByteArray bytes;
        ZekUnpack result;
        int prim; // payload byte 0 of a complete mail
        int used;
    };
    const Case cases[] = {
        {"one mail", cfm, ZekUnpack::Complete, 0x0E, cfm.size()},
        {"stray byte before it", QByteArray(1, '\0') + cfm, ZekUnpack::Complete, 0x0E, cfm.size() + 1},
        // A header announcing 300 bytes is no mail: its three bytes are skipped.
        {"length 300 first", QByteArray::fromHex("462c01") + cfm, ZekUnpack::Complete, 0x0E, cfm.size() + 3},
        {"first half of a mail", cfm.left(4), ZekUnpack::Incomplete, -1, 0},
        {"header only", cfm.left(2), ZekUnpack::Incomplete, -1, 0},
        {"no 0x46", QByteArray::fromHex("aadd0102"), ZekUnpack::Incomplete, -1, 4},
        {"erase confirmation", mail(QByteArray::fromHex("1600000000")), ZekUnpack::Complete, 0x16, 10},
        {"wrong CRC", mail(QByteArray::fromHex("1600000000"), 1), ZekUnpack::BadCrc, -1, 10},
        {"length 0", QByteArray::fromHex("4600000000"), ZekUnpack::Complete, -1, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZekMail m;
        int used = -1;
        EXPECT_EQ(zek_unpack(reinterpret_cast<const uint8_t *>(c.bytes.constData()), c.bytes.size(), m, used),
                  c.result);
        EXPECT_EQ(used, c.used);
        EXPECT_EQ(unpack_zek_mail(reinterpret_cast<const uint8_t *>(c.bytes.constData()), c.bytes.size(), m),
                  c.result == ZekUnpack::Complete);
        if (c.prim >= 0) {
            EXPECT_EQ(m.payload[0], c.prim);
        }
    }
}
