/*
 * Builds the lock from a held flag, a critical section that guards it and a condition variable for
 * waiters. The section is held only briefly and is released during a sleep, so Leave can get in
 * from another thread.
 */
#include "platform_lock.h"

#include <windows.h>

namespace
{
// Spin before sleeping, and have the system allocate the event up front (high bit).
constexpr DWORD kLockSpinCount = 0x80000400;
} // namespace

struct ZpLock::Impl {
    CRITICAL_SECTION section;
    CONDITION_VARIABLE freed;
    bool held = false;
};

ZpLock::ZpLock() : impl_(std::make_unique<Impl>())
{
    InitializeCriticalSectionAndSpinCount(&impl_->section, kLockSpinCount);
    InitializeConditionVariable(&impl_->freed);
}

ZpLock::~ZpLock()
{
    DeleteCriticalSection(&impl_->section);
}

void ZpLock::Enter()
{
    EnterCriticalSection(&impl_->section);
    while (impl_->held)
        SleepConditionVariableCS(&impl_->freed, &impl_->section, INFINITE);
    impl_->held = true;
    LeaveCriticalSection(&impl_->section);
}

bool ZpLock::TryEnterFor(uint32_t timeoutMs)
{
    // A fixed deadline keeps repeated wakes from stretching the wait: with 100 ms, a wake after 30
    // ms that finds the lock held again sleeps 70 more.
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    EnterCriticalSection(&impl_->section);
    while (impl_->held) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            break;
        SleepConditionVariableCS(&impl_->freed, &impl_->section, static_cast<DWORD>(deadline - now));
    }
    // The flag decides, not the clock, so a lock found free at the deadline is still taken.
    const bool taken = !impl_->held;
    if (taken)
        impl_->held = true;
    LeaveCriticalSection(&impl_->section);
    return taken;
}

void ZpLock::Leave()
{
    EnterCriticalSection(&impl_->section);
    impl_->held = false;
    LeaveCriticalSection(&impl_->section);
    WakeConditionVariable(&impl_->freed);
}
