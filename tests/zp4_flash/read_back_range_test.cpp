// Where a read-back reads, from the options and what the run found: the rules of the default
// read-back range (size 0 of /READ=, and /DUMP=1).
#include "run_steps.h"

#include <gtest/gtest.h>

namespace
{

// The dump rows leave readStart at 0, so when they expect one of these two addresses it has to
// come from ChooseReadBackRange and not from the options.
constexpr uint32_t kQspiStart = 0x60000000;    // type 12's QSPI flash
constexpr uint32_t kSc14480Start = 0x000F0000; // type 4's internal flash

// Rows are filled by position, so a field added or moved here shifts the values in the whole
// table. `expected` lists Start, Size, Programmed and NoFixedStart in that order.
struct Case {
    const char *what;
    uint32_t target;
    bool dump; // /DUMP=1, else /READ=(file,readStart,readSize)
    uint32_t readStart;
    uint32_t readSize;
    // Kept apart from hexSize because a file can be named and still yield nothing: true with
    // hexSize 0 is the image that did not load, and those rows expect the same kind of fallback as
    // having no image.
    bool hexFile;      // /I= given
    uint32_t hexStart; // the programmed range the run found (size 0: the image did not load)
    uint32_t hexSize;
    uint32_t loaderSize; // the flash loader's TotalSize (0: it gave none)
    uint32_t flashSize;  // the flash's own size as identification found it (0: not known)
    ReadBackRange expected;
};

// For /READ= the rows fix this order: a nonzero size, the loader's TotalSize, the programmed
// range, the flash's own size, and finally size 0. The programmed range replaces the requested
// start too: a request at 0x01000000 with 0x1234 bytes programmed at 0x01002000 expects
// 0x01002000. A dump puts the programmed range first, so with 0x9000 bytes programmed and a
// TotalSize of 0x100000 it expects 0x9000, where /READ= with size 0 expects 0x100000.
TEST(ReadBackRange, DocumentedRules)
{
    const Case cases[] = {
        {"a given range is read as it stands",
         12,
         false,
         0x60001000,
         0x200,
         false,
         0,
         0,
         0x100000,
         0,
         {0x60001000, 0x200, false, false}},
        {"a given range wins over the programmed range",
         5,
         false,
         0x01000000,
         0x800,
         true,
         0x01002000,
         0x1234,
         0,
         0,
         {0x01000000, 0x800, false, false}},
        {"size 0: the flash loader's TotalSize",
         12,
         false,
         kQspiStart,
         0,
         false,
         0,
         0,
         0x100000,
         0,
         {kQspiStart, 0x100000, false, false}},
        {"size 0: TotalSize wins over the programmed range",
         12,
         false,
         kQspiStart,
         0,
         true,
         kQspiStart,
         0x9000,
         0x100000,
         0x100000,
         {kQspiStart, 0x100000, false, false}},
        {"size 0 without TotalSize: the programmed range",
         5,
         false,
         0x01000000,
         0,
         true,
         0x01002000,
         0x1234,
         0,
         0x100000,
         {0x01002000, 0x1234, true, false}},
        {"size 0 without TotalSize or image: the flash's own size",
         5,
         false,
         0x01000000,
         0,
         false,
         0,
         0,
         0,
         0x200000,
         {0x01000000, 0x200000, false, false}},
        {"size 0 with nothing known: the flash is still to be asked",
         4,
         false,
         kSc14480Start,
         0,
         false,
         0,
         0,
         0,
         0,
         {kSc14480Start, 0, false, false}},
        // A HEX file that did not load leaves no programmed range to fall back on.
        {"size 0 with an image that did not load",
         5,
         false,
         0x01000000,
         0,
         true,
         0,
         0,
         0,
         0,
         {0x01000000, 0, false, false}},
        {"dump: the programmed range, whatever TotalSize says",
         12,
         true,
         0,
         0,
         true,
         kQspiStart,
         0x9000,
         0x100000,
         0x100000,
         {kQspiStart, 0x9000, true, false}},
        {"dump without an image: the QSPI flash from its fixed start, TotalSize long",
         12,
         true,
         0,
         0,
         false,
         0,
         0,
         0x100000,
         0,
         {kQspiStart, 0x100000, false, false}},
        {"dump without an image: the SC14480 flash, its size still to be asked",
         4,
         true,
         0,
         0,
         false,
         0,
         0,
         0,
         0,
         {kSc14480Start, 0, false, false}},
        {"dump without an image: the SC14480 flash as large as identification found",
         4,
         true,
         0,
         0,
         false,
         0,
         0,
         0,
         0xA0000,
         {kSc14480Start, 0xA0000, false, false}},
        {"dump with an image that did not load: the flash from its fixed start",
         12,
         true,
         0,
         0,
         true,
         0,
         0,
         0x100000,
         0,
         {kQspiStart, 0x100000, false, false}},
        {"dump without an image of a parallel flash: no fixed start",
         5,
         true,
         0,
         0,
         false,
         0,
         0,
         0,
         0x100000,
         {0, 0, false, true}},
        {"dump without an image of an unknown type", 99, true, 0, 0, false, 0, 0, 0, 0, {0, 0, false, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ProgramOptions o;
        // Options and findings are built anew for each row, so nothing set by one case leaks into
        // the next.
        o.Target = c.target;
        o.ReadBackBinFileName = c.dump ? kDumpFileName : "back.bin";
        o.ReadBackIsDump = c.dump ? 1 : 0;
        o.ReadBackStartAddress = c.readStart;
        o.ReadBackSize = c.readSize;
        // Without a HEX file the name keeps its default, which is empty; the findings below are
        // filled in either case, with zeros in the rows that have no image.
        if (c.hexFile)
            o.IntelHexFileName = "fw.hex";
        RunFindings found;
        found.HexFileStartAddress = c.hexStart;
        found.HexFileSize = c.hexSize;
        found.FlashSize = c.flashSize;
        // The loader's size goes in as its own argument, separate from the flash size in the
        // findings, so a row can give one, both or neither.
        const ReadBackRange r = ChooseReadBackRange(o, found, c.loaderSize);
        // With no fixed start there is no range to compare: the zeros in such a row are only
        // fillers, so the case ends here and Start, Size and Programmed go unchecked.
        if (c.expected.NoFixedStart) {
            EXPECT_TRUE(r.NoFixedStart);
            continue;
        }
        EXPECT_FALSE(r.NoFixedStart);
        EXPECT_EQ(r.Start, c.expected.Start);
        // An expected size of 0 is a real result, not a skipped check: it stands for a flash whose
        // size is still to be asked.
        EXPECT_EQ(r.Size, c.expected.Size);
        // Start alone can't tell the sources apart: in the row where TotalSize wins, the
        // programmed range begins at the same kQspiStart, yet Programmed must be false.
        EXPECT_EQ(r.Programmed, c.expected.Programmed);
    }
}

} // namespace
