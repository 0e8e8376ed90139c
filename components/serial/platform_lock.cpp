/*
 * Keeps a held flag under a mutex that is locked only while the flag is tested or changed, so no
 * thread owns the lock between Enter and Leave.
 */
#include "platform_lock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

struct ZpLock::Impl {
    std::mutex mutex;
    std::condition_variable freed;
    bool held = false;
};

ZpLock::ZpLock() : impl_(std::make_unique<Impl>()) {}

ZpLock::~ZpLock() = default;

void ZpLock::Enter()
{
    std::unique_lock<std::mutex> guard(impl_->mutex);
    // The test is repeated under the mutex after each wake, so a spurious wake cannot take a held
    // lock.
    impl_->freed.wait(guard, [this] { return !impl_->held; });
    impl_->held = true;
}

bool ZpLock::TryEnterFor(uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> guard(impl_->mutex);
    if (!impl_->freed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return !impl_->held; }))
        return false;
    impl_->held = true;
    return true;
}

void ZpLock::Leave()
{
    {
        std::lock_guard<std::mutex> guard(impl_->mutex);
        impl_->held = false;
    }
    // One waiter is enough, as only one can take the lock.
    impl_->freed.notify_one();
}
