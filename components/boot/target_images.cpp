#include "target_images.h"

#include "program_options.h"

// Each block is one file of components/boot/images/, embedded under its file name
// (cmake/EmbedBlob.cmake). The TargetImage constants are local to this file (const).
#define ZP_EMBEDDED_IMAGE(name)                                                                              \
    namespace zp_embedded                                                                                    \
    {                                                                                                        \
    extern const unsigned char name[];                                                                       \
    extern const std::size_t name##_size;                                                                    \
    }                                                                                                        \
    const TargetImage k_##name{zp_embedded::name, zp_embedded::name##_size};

ZP_EMBEDDED_IMAGE(t04_SC14480_BMC_stage1_freq0)
ZP_EMBEDDED_IMAGE(t04_SC14480_BMC_stage1_freq1)
ZP_EMBEDDED_IMAGE(t04_SC14480_BMC_stage2)
ZP_EMBEDDED_IMAGE(t05_SC14450_EXT_FLASH_BMC_stage1)
ZP_EMBEDDED_IMAGE(t06_SC14441_EXT_QSPI_FLASH_BMC_stage1_freq0_freq3)
ZP_EMBEDDED_IMAGE(t06_SC14441_EXT_QSPI_FLASH_BMC_stage1_freq1_freq2)
ZP_EMBEDDED_IMAGE(t06_SC14441_EXT_QSPI_FLASH_BMC_stage2)
ZP_EMBEDDED_IMAGE(t09_SC14452_EXT_FLASH_BMC_stage1)
ZP_EMBEDDED_IMAGE(t11_SC14MIPS_QSPI_FLASH_BMC_stage1)
ZP_EMBEDDED_IMAGE(t12_DA14195QSPI_FLASH_BMC_stage1)
ZP_EMBEDDED_IMAGE(t12_DA14195QSPI_FLASH_BMC_stage2)
ZP_EMBEDDED_IMAGE(t13_DA14495QSPI_FLASH_BMC_stage1)
ZP_EMBEDDED_IMAGE(t13_DA14495QSPI_FLASH_BMC_stage2)

#undef ZP_EMBEDDED_IMAGE

const TargetImage *FirstStageImage(uint32_t target, int32_t freq)
{
    switch (target) {
    case SC14480_BMC:
        if (freq == FREQ_10_368MHZ)
            return &k_t04_SC14480_BMC_stage1_freq0;
        if (freq == FREQ_20_736MHZ)
            return &k_t04_SC14480_BMC_stage1_freq1;
        return nullptr;
    case SC14450_EXT_FLASH_BMC:
        return &k_t05_SC14450_EXT_FLASH_BMC_stage1;
    case SC14441_EXT_QSPI_FLASH_BMC:
        if (freq == FREQ_10_368MHZ || freq == FREQ_12MHZ)
            return &k_t06_SC14441_EXT_QSPI_FLASH_BMC_stage1_freq0_freq3;
        if (freq == FREQ_20_736MHZ || freq == FREQ_24MHZ)
            return &k_t06_SC14441_EXT_QSPI_FLASH_BMC_stage1_freq1_freq2;
        return nullptr;
    case SC14452_EXT_FLASH_BMC:
        return &k_t09_SC14452_EXT_FLASH_BMC_stage1;
    case SC14MIPS_QSPI_FLASH_BMC:
        return &k_t11_SC14MIPS_QSPI_FLASH_BMC_stage1;
    case DA14195QSPI_FLASH_BMC:
        return &k_t12_DA14195QSPI_FLASH_BMC_stage1;
    case DA14495QSPI_FLASH_BMC:
        return &k_t13_DA14495QSPI_FLASH_BMC_stage1;
    default:
        return nullptr;
    }
}

const TargetImage *SecondStageImage(uint32_t target)
{
    switch (target) {
    case SC14480_BMC:
        return &k_t04_SC14480_BMC_stage2;
    case SC14441_EXT_QSPI_FLASH_BMC:
        return &k_t06_SC14441_EXT_QSPI_FLASH_BMC_stage2;
    case DA14195QSPI_FLASH_BMC:
        return &k_t12_DA14195QSPI_FLASH_BMC_stage2;
    case DA14495QSPI_FLASH_BMC:
        return &k_t13_DA14495QSPI_FLASH_BMC_stage2;
    default:
        return nullptr;
    }
}
