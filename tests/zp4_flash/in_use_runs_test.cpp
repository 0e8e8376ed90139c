// The in-use runs of an image drive the sector marking and the verify run: every maximal run of
// set bits must come out once, whatever its alignment to the map's bytes.

#include "program_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace
{

using Runs = std::vector<std::pair<uint32_t, uint32_t>>; // offset, length

// Packs the flags into the image's map, least significant bit first: offset 9 sets bit 1 of byte
// 1. `used` must hold at least `size` flags, since the loop indexes it without a check.
hexfile::HexImage ImageWith(uint32_t size, const std::vector<bool> &used)
{
    hexfile::HexImage img;
    img.Size = size;
    img.Data.reset(new uint8_t[size + hexfile::kImageSpareBytes]);
    img.InUse.reset(new uint8_t[img.InUseBytes()]);
    // The array comes from new uninitialised and the loop only sets bits, so without this clear
    // stray bits would show up as runs.
    std::memset(img.InUse.get(), 0, img.InUseBytes());
    for (uint32_t i = 0; i < size; ++i)
        if (used[i])
            img.InUse[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    return img;
}

// Walks the flags one by one and never touches the packed map, so a mistake in bit arithmetic
// can't hide in both results. Flags 1,1,0,1 give {0, 2} and {3, 1}.
Runs Expected(const std::vector<bool> &used)
{
    Runs runs;
    for (uint32_t i = 0; i < used.size();) {
        if (!used[i]) {
            ++i;
            continue;
        }
        const uint32_t start = i;
        while (i < used.size() && used[i])
            ++i;
        runs.emplace_back(start, i - start);
    }
    return runs;
}

// `pos` carries the scan from one call to the next, so it starts at 0 once and must not be reset
// inside the loop.
Runs Found(const hexfile::HexImage &img)
{
    Runs runs;
    size_t pos = 0;
    uint32_t offset = 0, length = 0;
    while (NextInUseRun(img, pos, offset, length))
        runs.emplace_back(offset, length);
    return runs;
}

struct Row {
    const char *name;
    uint32_t size;
    Runs given;
};

TEST(InUseRuns, TableOfAlignments)
{
    const std::vector<Row> rows = {
        {"whole image, size a multiple of 8", 64, {{0, 64}}},
        {"whole image, size not a multiple of 8", 61, {{0, 61}}},
        {"run inside one map byte", 40, {{3, 2}}},
        {"run across whole map bytes, odd ends", 100, {{5, 80}}},
        {"run ending on the image's last byte", 37, {{9, 28}}},
        {"runs touching byte boundaries", 48, {{0, 8}, {9, 7}, {24, 8}}},
        {"single bytes", 20, {{0, 1}, {2, 1}, {19, 1}}},
        {"nothing in use", 30, {}},
    };
    // The expected runs are worked out from the flags, not copied from `given`, so a row whose
    // runs touched would be compared in merged form. Each given run must end within `size`.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<bool> used(row.size, false);
        for (const auto &r : row.given)
            for (uint32_t i = 0; i < r.second; ++i)
                used[r.first + i] = true;
        EXPECT_EQ(Found(ImageWith(row.size, used)), Expected(used));
    }
}

TEST(InUseRuns, RandomMapsGiveEveryRunOnce)
{
    // The fixed seed repeats the same maps on each run, so a reported round can be reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        const uint32_t size = 1 + rng() % 300;
        std::vector<bool> used(size);
        // Long stretches as in real images, so whole-byte skipping gets exercised.
        bool on = rng() % 2;
        for (uint32_t i = 0; i < size; ++i) {
            // A flip comes once in 13 offsets on average, so many runs span whole map bytes.
            if (rng() % 13 == 0)
                on = !on;
            used[i] = on;
        }
        ASSERT_EQ(Found(ImageWith(size, used)), Expected(used)) << "round " << round;
    }
}

} // namespace
