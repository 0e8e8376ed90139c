#pragma once
// The target code blocks built into ZP4, chosen by target type and frequency index. They
// are target firmware, embedded at build time from components/boot/images/; the program
// only sends them.

#include <cstddef>
#include <cstdint>

struct TargetImage {
    const uint8_t *Data;
    size_t Length;
};

// The block the boot ROM takes; nullptr when the type has none at this frequency.
const TargetImage *FirstStageImage(uint32_t target, int32_t freq);

// The flash loader the preloader takes; nullptr for types without a preloader.
const TargetImage *SecondStageImage(uint32_t target);
