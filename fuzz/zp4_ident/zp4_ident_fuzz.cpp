// Any bytes as a target type and the identification registers a chip answers. The log lines
// they become are each one line of printable text (a register byte that is not printable
// shows as '.'), begin with the type's "DEVICE TYPE" line and show the register values in
// their fields; an SC14480 shows its decoded registers only for the variants '0' (five
// lines) and '1' (six), and a type without identification shows nothing.
//
// Input: one byte for the target type (0 to 13), then up to 8 register bytes (0 beyond).

#include "flash_info.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

char Shown(uint8_t b)
{
    return b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
}

std::string Hex2(uint8_t b)
{
    char t[3];
    std::snprintf(t, sizeof t, "%02X", b);
    return t;
}

bool HasIdentification(uint32_t target)
{
    switch (target) {
    case SC14480_BMC:
    case SC14450_EXT_FLASH_BMC:
    case SC14441_EXT_QSPI_FLASH_BMC:
    case SC14452_EXT_FLASH_BMC:
    case SC14MIPS_QSPI_FLASH_BMC:
    case DA14195QSPI_FLASH_BMC:
    case DA14495QSPI_FLASH_BMC:
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint32_t target = data[0] % 14;
    uint8_t r[kIdRegisterBytes] = {};
    std::memcpy(r, data + 1, std::min(size - 1, sizeof r));

    const std::vector<std::string> lines = IdentificationLines(target, r);
    if (!HasIdentification(target)) {
        FUZZ_REQUIRE(lines.empty());
        return 0;
    }
    FUZZ_REQUIRE(!lines.empty());
    for (const std::string &l : lines) {
        FUZZ_REQUIRE(!l.empty() && l.size() < 128);
        for (const char c : l)
            FUZZ_REQUIRE(c >= 0x20 && c < 0x7F);
    }
    const std::string type = {Shown(r[0]), Shown(r[1]), Shown(r[2])};
    FUZZ_REQUIRE(lines[0].rfind("DEVICE TYPE", 0) == 0);
    FUZZ_REQUIRE(lines[0].size() >= 3 && lines[0].compare(lines[0].size() - 3, 3, type) == 0);

    switch (target) {
    case SC14480_BMC:
        FUZZ_REQUIRE(lines.size() == (r[2] == '0' ? 5u : r[2] == '1' ? 6u : 1u));
        if (lines.size() > 1) {
            FUZZ_REQUIRE(lines[1].rfind("MEM_SIZE_ID = 0x" + Hex2(r[3]) + " = ", 0) == 0);
            FUZZ_REQUIRE(lines[2].rfind("REVISION    = 0x" + Hex2(r[4]) + " (", 0) == 0);
        }
        if (lines.size() == 6)
            FUZZ_REQUIRE(lines[5] == "CHIP_CONFIG3= 0x" + Hex2(r[7]) + " ");
        break;
    case SC14450_EXT_FLASH_BMC:
        FUZZ_REQUIRE(lines.size() == 4);
        FUZZ_REQUIRE(lines[1] == "SWC         = " + Hex2(r[3]));
        FUZZ_REQUIRE(lines[2] == std::string("REVISION    = ") + Shown(r[4]) + " (0x" + Hex2(r[4]) + ")");
        FUZZ_REQUIRE(lines[3] == "CONFIG      = " + Hex2(r[5]) + Hex2(r[6]) + Hex2(r[7]));
        break;
    case SC14441_EXT_QSPI_FLASH_BMC:
        FUZZ_REQUIRE(lines.size() == 4);
        FUZZ_REQUIRE(lines[3] == std::string("CONFIG      = ") + Shown(r[5]) + Shown(r[6]) + Shown(r[7]));
        break;
    case SC14452_EXT_FLASH_BMC:
        FUZZ_REQUIRE(lines.size() == 3);
        FUZZ_REQUIRE(lines[2] == std::string("REVISION          = ") +
                                     Shown(static_cast<uint8_t>(r[4] + 0x40)) + " (0x" + Hex2(r[4]) + ")");
        break;
    case SC14MIPS_QSPI_FLASH_BMC:
        FUZZ_REQUIRE(lines.size() == 3);
        break;
    default: // the two DA14 types
        FUZZ_REQUIRE(lines.size() == 3);
        FUZZ_REQUIRE(lines[2] == "DEVICE TYPE = 0x" + Hex2(r[4]) + " (" + Shown(r[4]) + ")");
        break;
    }
    return 0;
}
