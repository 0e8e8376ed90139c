/*
 * Runs a stored function on a pthread. Entry reads the body from Impl, so Impl must outlive the
 * thread; the destructor joins before it is freed.
 */
#include "platform_thread.h"

#include <pthread.h>

struct ZpThread::Impl {
    pthread_t thread{};
    bool started = false;
    std::function<void()> body;
};

void *ZpThread::Entry(void *impl)
{
    static_cast<Impl *>(impl)->body();
    return nullptr;
}

ZpThread::ZpThread() : impl_(std::make_unique<Impl>()) {}

ZpThread::~ZpThread()
{
    Join();
}

bool ZpThread::Start(std::function<void()> body)
{
    if (impl_->started)
        return false;
    impl_->body = std::move(body);
    if (pthread_create(&impl_->thread, nullptr, Entry, impl_.get()) != 0)
        return false;
    // Set only after creation succeeded, so Join never waits on a thread that does not exist.
    impl_->started = true;
    return true;
}

void ZpThread::Join()
{
    if (!impl_->started)
        return;
    pthread_join(impl_->thread, nullptr);
    impl_->started = false;
}

bool ZpThread::Started() const
{
    return impl_->started;
}
