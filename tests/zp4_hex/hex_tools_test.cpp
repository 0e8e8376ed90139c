// HEX files written by GNU objcopy and by srec_cat from random binaries: the loaded image must
// equal what `objcopy -I ihex -O binary --gap-fill 0xff` makes of the same file, and the in-use
// map must hold exactly the ranges the binaries were placed at.

#include "hexfile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using namespace hexfile;

namespace
{

// One binary's place in memory. A case lists its ranges in ascending order without overlap,
// because the test takes the first one's address as the start of the image.
struct Range {
    uint32_t address;
    size_t size;
};

struct ToolCase {
    const char *name;
    std::vector<Range> ranges;
    // Makes out.hex from r0.bin, r1.bin, ... ; %A0 .. %A9 stand for the ranges' addresses.
    std::string command;
};

// Owns one scratch directory for the length of a test. The destructor removes it even when an
// ASSERT leaves the test body early.
class TempDir
{
  public:
    TempDir()
    {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable
        // array. On failure it returns null and path_ stays empty, which the test asserts on.
        char tmpl[] = "/tmp/zp4_hextools_XXXXXX";
        const char *p = mkdtemp(tmpl);
        path_ = p ? p : "";
    }
    ~TempDir()
    {
        if (!path_.empty())
            std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

std::vector<uint8_t> ReadAll(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Puts each range's address into the command: with 0x0800FFF3 as range 0, "%A0" becomes
// "0x800FFF3". The key "%A1" would also match the front of "%A10", so a case can have at most ten
// ranges.
std::string Expand(std::string cmd, const std::vector<Range> &ranges)
{
    for (size_t i = 0; i < ranges.size(); ++i) {
        char addr[16];
        std::snprintf(addr, sizeof addr, "0x%X", ranges[i].address);
        const std::string key = "%A" + std::to_string(i);
        // Ends because the inserted address holds no '%', so every pass leaves one key fewer.
        for (size_t at; (at = cmd.find(key)) != std::string::npos;)
            cmd.replace(at, key.size(), addr);
    }
    return cmd;
}

// Zero means that the cd and every step joined by && succeeded.
int RunIn(const std::string &dir, const std::string &cmd)
{
    return std::system(("cd '" + dir + "' && " + cmd + " 2>tool.err").c_str());
}

// The first case runs from 0x0800FFF3 to 0x08028693 and so passes two 64 KiB borders, the first
// after 13 bytes. The last case ends exactly at 0xFFFFFFFF, where an end address of start plus
// size no longer fits in 32 bits.
const std::vector<ToolCase> kCases = {
    {"objcopy, one range crossing 64 KiB pages at an odd address",
     {{0x0800FFF3, 100001}},
     "objcopy -I binary -O ihex --change-addresses %A0 r0.bin out.hex"},
    {"objcopy, two sections below 1 MiB (segment address records)",
     {{0x1001, 300}, {0x30000, 70000}},
     "objcopy -I binary -O elf32-i386 -B i386 --change-section-address .data=%A0 r0.bin a.o && "
     "objcopy --add-section .b=r1.bin --set-section-flags .b=alloc,load,contents "
     "--change-section-address .b=%A1 a.o ab.o && objcopy -O ihex ab.o out.hex"},
    {"srec_cat, three ranges in 255-byte records",
     {{0x100, 5000}, {0x1F000, 70000}, {0x123457, 777}},
     "srec_cat r0.bin -binary -offset %A0 r1.bin -binary -offset %A1 r2.bin -binary -offset %A2 "
     "-o out.hex -intel -Output_Block_Size 255"},
    {"srec_cat, segment addressing and CR LF line ends",
     {{0x2345, 70000}, {0xE0001, 4097}},
     "srec_cat r0.bin -binary -offset %A0 r1.bin -binary -offset %A1 -o out.hex -intel -address-length=3 "
     "-line-termination=crlf"},
    {"srec_cat, near the top of the 4 GiB space",
     {{0xFFFE0000, 4096}, {0xFFFFF000, 4096}},
     "srec_cat r0.bin -binary -offset %A0 r1.bin -binary -offset %A1 -o out.hex -intel"},
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const ToolCase &c, std::ostream *os)
{
    *os << c.name;
}

class HexTools : public ::testing::TestWithParam<ToolCase>
{
};

TEST_P(HexTools, ImageEqualsObjcopyBinary)
{
    const ToolCase &c = GetParam();
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // The fixed seed gives the same binaries on every run, so a failure can be repeated.
    std::mt19937 rng(0x5EED + static_cast<unsigned>(c.ranges.size()));
    for (size_t i = 0; i < c.ranges.size(); ++i) {
        std::vector<char> bin(c.ranges[i].size);
        for (char &b : bin)
            b = static_cast<char>(rng());
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a tool reads it.
        std::ofstream(dir.path() + "/r" + std::to_string(i) + ".bin", std::ios::binary)
            .write(bin.data(), static_cast<std::streamsize>(bin.size()));
    }
    ASSERT_EQ(RunIn(dir.path(), Expand(c.command, c.ranges)), 0) << "making the HEX file failed";
    ASSERT_EQ(RunIn(dir.path(), "objcopy -I ihex -O binary --gap-fill 0xff out.hex ref.bin"), 0);
    const std::vector<uint8_t> ref = ReadAll(dir.path() + "/ref.bin");

    HexImage img;
    ASSERT_EQ(LoadHexImage(dir.path() + "/out.hex", img), 0);
    EXPECT_EQ(img.StartAddress, c.ranges.front().address);
    // Must stop the test on a mismatch, since the memcmp below reads ref.size() bytes from both
    // buffers.
    ASSERT_EQ(img.Size, ref.size());
    EXPECT_EQ(0, std::memcmp(img.Data.get(), ref.data(), ref.size()));
    for (uint32_t i = 0; i < kImageSpareBytes; ++i)
        EXPECT_EQ(img.Data[img.Size + i], 0xFF);

    // Built from the ranges and not from the image, because a random byte can itself be 0xFF and
    // look like gap fill.
    std::vector<bool> used(img.Size, false);
    for (const Range &r : c.ranges)
        for (size_t i = 0; i < r.size; ++i)
            used[r.address - img.StartAddress + i] = true;
    // Bits are indexed by offset from StartAddress, not by address. ASSERT ends at the first wrong
    // bit instead of reporting thousands.
    for (size_t i = 0; i < img.Size; ++i)
        ASSERT_EQ(img.IsInUse(i), used[i]) << "in-use bit " << i;
}

INSTANTIATE_TEST_SUITE_P(Files, HexTools, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ToolCase> &row) {
                             std::string n;
                             // Test names may hold only letters, digits and underscores: "objcopy,
                             // one" becomes "objcopy__one". The cast matters because isalnum is
                             // undefined for negative char values.
                             for (const char *p = row.param.name; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

} // namespace
