/*
 * Chooses the target code block for a target type and frequency index, from a table of blocks
 * embedded in the program or from files of the same names in a folder. The first call that needs
 * an image builds one static set, which reads the folder once and settles each block's data,
 * length and state; lookups and the summary then only read that set. The type row supplies a block
 * name, and the name finds the entry. A folder file of the wrong length does not fall back to the
 * built-in block: its entry stays refused, with no data.
 */
#include "target_images.h"

#include "platform_paths.h"
#include "target_types.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <vector>

// A const at namespace scope is local to its file by default; the extern declarations in
// target_images.h give these three external linkage, so that include has to stay.
const char kPlaceholderMark[] = "ZP4 placeholder ";
const char kTargetCodeDirVariable[] = "ZP4_TARGET_CODE_DIR";
const char kAllowPlaceholderVariable[] = "ZP4_ALLOW_PLACEHOLDER_TARGET_CODE";

// Each block is one file, embedded under its file name (cmake/EmbedBlob.cmake), with its
// length from the documented table; the target type rows name the blocks they take.
#define ZP_TARGET_IMAGES(IMAGE)                                                                              \
    IMAGE(t04_SC14480_BMC_stage1_freq0, 872)                                                                 \
    IMAGE(t04_SC14480_BMC_stage1_freq1, 876)                                                                 \
    IMAGE(t04_SC14480_BMC_stage2, 3340)                                                                      \
    IMAGE(t05_SC14450_EXT_FLASH_BMC_stage1, 3884)                                                            \
    IMAGE(t06_SC14441_EXT_QSPI_FLASH_BMC_stage1_freq0_freq3, 780)                                            \
    IMAGE(t06_SC14441_EXT_QSPI_FLASH_BMC_stage1_freq1_freq2, 784)                                            \
    IMAGE(t06_SC14441_EXT_QSPI_FLASH_BMC_stage2, 6597)                                                       \
    IMAGE(t09_SC14452_EXT_FLASH_BMC_stage1, 4020)                                                            \
    IMAGE(t11_SC14MIPS_QSPI_FLASH_BMC_stage1, 11627)                                                         \
    IMAGE(t12_DA14195QSPI_FLASH_BMC_stage1, 1749)                                                            \
    IMAGE(t12_DA14195QSPI_FLASH_BMC_stage2, 6944)                                                            \
    IMAGE(t13_DA14495QSPI_FLASH_BMC_stage1, 1757)                                                            \
    IMAGE(t13_DA14495QSPI_FLASH_BMC_stage2, 6944)

// Each row becomes two declarations, the bytes and a _size object, so a name in the list without
// an embedded block of that name fails at link time.
#define ZP_DECLARE_IMAGE(name, length)                                                                       \
    namespace zp_embedded                                                                                    \
    {                                                                                                        \
    extern const unsigned char name[];                                                                       \
    extern const std::size_t name##_size;                                                                    \
    }
ZP_TARGET_IMAGES(ZP_DECLARE_IMAGE)
#undef ZP_DECLARE_IMAGE

namespace
{

struct BuiltInImage {
    const char *Name;
    const unsigned char *Data;
    size_t Length;
    size_t DocumentedLength;
};

#define ZP_BUILT_IN_IMAGE(name, length)                                                                      \
    BuiltInImage{#name, zp_embedded::name, zp_embedded::name##_size, length},
const BuiltInImage kBuiltIn[] = {ZP_TARGET_IMAGES(ZP_BUILT_IN_IMAGE)};
#undef ZP_BUILT_IN_IMAGE
// The block lengths are objects defined elsewhere, but sizeof needs only the array's type, so the
// count is a constant and can size ImageSet::Images.
constexpr size_t kImageCount = sizeof kBuiltIn / sizeof kBuiltIn[0];

// A block travels with a 16-bit length: a file longer than that is not read whole.
constexpr std::streamsize kLongestBlock = 65535;

// Image.Data may point into FileBytes of the same object, so a copy of a filled LoadedImage would
// still point at the first one's buffer.
struct LoadedImage {
    TargetImage Image;
    std::vector<uint8_t> FileBytes; // the folder's block, when one is used
};

// Reads a regular file of at most kLongestBlock + 1 bytes; false when there is none.
bool ReadBlockFile(const std::string &path, std::vector<uint8_t> &bytes)
{
    struct stat st {
    };
    // A directory or device under the block's name counts as no file, and the built-in block is
    // used.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.resize(static_cast<size_t>(kLongestBlock) + 1);
    // The one byte past the limit makes an overlong file show: it arrives as 65536 bytes, which
    // matches no length in the table (the largest is 11627), so the constructor refuses it.
    in.read(reinterpret_cast<char *>(bytes.data()), kLongestBlock + 1);
    bytes.resize(static_cast<size_t>(in.gcount()));
    return true;
}

// The images in use, read once per process: the folder's file where there is one (refused
// at the wrong length), else the built-in block.
struct ImageSet {
    std::string Folder;
    LoadedImage Images[kImageCount];

    ImageSet() : Folder(TargetCodeFolder())
    {
        for (size_t i = 0; i < kImageCount; ++i) {
            const BuiltInImage &b = kBuiltIn[i];
            LoadedImage &l = Images[i];
            l.Image.Name = b.Name;
            const std::string path = Folder + PathSeparator() + b.Name + ".bin";
            if (ReadBlockFile(path, l.FileBytes)) {
                l.Image.Source = path;
                if (l.FileBytes.size() != b.DocumentedLength) {
                    l.Image.Refused = path + ": " + std::to_string(l.FileBytes.size()) + " bytes, expected " +
                                      std::to_string(b.DocumentedLength);
                    // Emptying the bytes makes Length 0 below, so content of the wrong size does
                    // not reach a user of the image.
                    l.FileBytes.clear();
                }
                l.Image.Data = l.FileBytes.data();
                l.Image.Length = l.FileBytes.size();
            } else {
                l.Image.Data = b.Data;
                l.Image.Length = b.Length;
            }
            // Tested last, when Data and Length are settled. Folder files are tested too, so a
            // placeholder copied there still counts as one, while a refused entry counts as
            // refused only.
            l.Image.Placeholder = l.Image.Refused.empty() && IsPlaceholderImage(l.Image.Data, l.Image.Length);
        }
    }
};

const ImageSet &Images()
{
    // Built on the first call, and only once even if several threads arrive together, as the
    // language guarantees for local statics. A later change to the folder or its variable does not
    // alter the set.
    static const ImageSet set;
    return set;
}

// The result points into the static set, so the caller does not own it. A null name and a name
// missing from the table both give nullptr; names must match the list above exactly.
const TargetImage *FindImage(const char *name)
{
    if (name == nullptr)
        return nullptr;
    for (const LoadedImage &image : Images().Images) {
        if (std::strcmp(image.Image.Name, name) == 0)
            return &image.Image;
    }
    return nullptr;
}

} // namespace

const TargetImage *FirstStageImage(uint32_t target, int32_t freq)
{
    const TargetTypeRow *row = TargetTypeFacts(target);
    // An unknown type and an index outside 0 .. kFrequencyCount - 1 both end here, before the
    // row's array is read.
    if (row == nullptr || freq < 0 || static_cast<size_t>(freq) >= kFrequencyCount)
        return nullptr;
    return FindImage(row->FirstStage[static_cast<size_t>(freq)]);
}

const TargetImage *SecondStageImage(uint32_t target)
{
    const TargetTypeRow *row = TargetTypeFacts(target);
    return row != nullptr ? FindImage(row->SecondStage) : nullptr;
}

bool IsPlaceholderImage(const uint8_t *data, size_t length)
{
    const size_t mark = std::strlen(kPlaceholderMark);
    // The length test comes first, so memcmp does not read past a short or empty block. strlen
    // leaves out the NUL, so 16 bytes are compared.
    return length >= mark && std::memcmp(data, kPlaceholderMark, mark) == 0;
}

std::string TargetCodeFolder()
{
    const char *dir = std::getenv(kTargetCodeDirVariable);
    // An empty variable counts as unset, which leads to the folder beside the program.
    if (dir != nullptr && *dir != '\0')
        return dir;
    return ProgramFolder() + PathSeparator() + "targetcode";
}

std::string TargetCodeSummary(bool advice)
{
    const ImageSet &set = Images();
    size_t real = 0, placeholders = 0, fromFolder = 0, refused = 0;
    for (const LoadedImage &l : set.Images) {
        if (!l.Image.Refused.empty())
            ++refused;
        else if (l.Image.Placeholder)
            ++placeholders;
        else
            ++real;
        // Counted apart from the three states above: a placeholder read from the folder raises
        // both counts.
        if (!l.Image.Source.empty() && l.Image.Refused.empty())
            ++fromFolder;
    }
    std::string text;
    // A refusal rules out both short forms. One refused file among 13 blocks that are otherwise
    // placeholders gives "0 real, 12 placeholders, 1 refused (wrong length)".
    if (placeholders == 0 && refused == 0)
        text = "real";
    else if (real == 0 && refused == 0)
        text = "placeholders, not for real chips";
    else
        text = std::to_string(real) + " real, " + std::to_string(placeholders) + " placeholders";
    if (fromFolder != 0)
        text += " (" + std::to_string(fromFolder) + " from " + set.Folder + ")";
    if (refused != 0)
        text += ", " + std::to_string(refused) + " refused (wrong length)";
    if (advice && (placeholders != 0 || refused != 0))
        text += ": put the real images into " + set.Folder;
    return text;
}

bool PlaceholderTargetCodeAllowed()
{
    const char *allow = std::getenv(kAllowPlaceholderVariable);
    // Only the exact text 1 counts; "true" or "01" does not.
    return allow != nullptr && std::strcmp(allow, "1") == 0;
}
