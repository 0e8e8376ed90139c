#include "target_images.h"

#include "target_types.h"

#include <cstring>

// Each block is one file of components/boot/images/, embedded under its file name
// (cmake/EmbedBlob.cmake); the target type rows name the blocks they take.
#define ZP_TARGET_IMAGES(IMAGE)                                                                              \
    IMAGE(t04_SC14480_BMC_stage1_freq0)                                                                      \
    IMAGE(t04_SC14480_BMC_stage1_freq1)                                                                      \
    IMAGE(t04_SC14480_BMC_stage2)                                                                            \
    IMAGE(t05_SC14450_EXT_FLASH_BMC_stage1)                                                                  \
    IMAGE(t06_SC14441_EXT_QSPI_FLASH_BMC_stage1_freq0_freq3)                                                 \
    IMAGE(t06_SC14441_EXT_QSPI_FLASH_BMC_stage1_freq1_freq2)                                                 \
    IMAGE(t06_SC14441_EXT_QSPI_FLASH_BMC_stage2)                                                             \
    IMAGE(t09_SC14452_EXT_FLASH_BMC_stage1)                                                                  \
    IMAGE(t11_SC14MIPS_QSPI_FLASH_BMC_stage1)                                                                \
    IMAGE(t12_DA14195QSPI_FLASH_BMC_stage1)                                                                  \
    IMAGE(t12_DA14195QSPI_FLASH_BMC_stage2)                                                                  \
    IMAGE(t13_DA14495QSPI_FLASH_BMC_stage1)                                                                  \
    IMAGE(t13_DA14495QSPI_FLASH_BMC_stage2)

#define ZP_DECLARE_IMAGE(name)                                                                               \
    namespace zp_embedded                                                                                    \
    {                                                                                                        \
    extern const unsigned char name[];                                                                       \
    extern const std::size_t name##_size;                                                                    \
    }
ZP_TARGET_IMAGES(ZP_DECLARE_IMAGE)
#undef ZP_DECLARE_IMAGE

namespace
{

struct NamedImage {
    const char *Name;
    TargetImage Image;
};

#define ZP_NAMED_IMAGE(name) NamedImage{#name, TargetImage{zp_embedded::name, zp_embedded::name##_size}},
const NamedImage kImages[] = {ZP_TARGET_IMAGES(ZP_NAMED_IMAGE)};
#undef ZP_NAMED_IMAGE

const TargetImage *FindImage(const char *name)
{
    if (name == nullptr)
        return nullptr;
    for (const NamedImage &image : kImages) {
        if (std::strcmp(image.Name, name) == 0)
            return &image.Image;
    }
    return nullptr;
}

} // namespace

const TargetImage *FirstStageImage(uint32_t target, int32_t freq)
{
    const TargetTypeRow *row = TargetTypeFacts(target);
    if (row == nullptr || freq < 0 || static_cast<size_t>(freq) >= kFrequencyCount)
        return nullptr;
    return FindImage(row->FirstStage[static_cast<size_t>(freq)]);
}

const TargetImage *SecondStageImage(uint32_t target)
{
    const TargetTypeRow *row = TargetTypeFacts(target);
    return row != nullptr ? FindImage(row->SecondStage) : nullptr;
}
