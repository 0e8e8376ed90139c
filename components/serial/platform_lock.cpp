// Built on the standard library alone, so every platform shares it.
#include "platform_lock.h"

#include <chrono>

void ZpLock::Enter()
{
    std::unique_lock<std::mutex> guard(mutex_);
    freed_.wait(guard, [this] { return !held_; });
    held_ = true;
}

bool ZpLock::TryEnterFor(uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> guard(mutex_);
    if (!freed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return !held_; }))
        return false;
    held_ = true;
    return true;
}

void ZpLock::Leave()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        held_ = false;
    }
    freed_.notify_one();
}
