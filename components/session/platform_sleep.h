#pragma once
// Pausing the calling thread.

#include <cstdint>

void SleepMs(uint32_t ms);
