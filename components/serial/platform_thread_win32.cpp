/*
 * Runs a stored function on a Windows thread, with the handle doubling as the started flag. Impl
 * is handed to the new thread, so the destructor joins before Impl is freed.
 */
#include "platform_thread.h"

#include <windows.h>

namespace
{
// The session thread's initial stack; it grows within the program's reserve if it must.
constexpr SIZE_T kThreadStackBytes = 16384;
} // namespace

struct ZpThread::Impl {
    HANDLE thread = nullptr;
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
    if (impl_->thread)
        return false;
    impl_->body = std::move(body);
    // The lambda gives Entry the signature CreateThread expects.
    impl_->thread = CreateThread(
        nullptr, kThreadStackBytes,
        [](LPVOID impl) -> DWORD {
            Entry(impl);
            return 0;
        },
        impl_.get(), 0, nullptr);
    return impl_->thread != nullptr;
}

void ZpThread::Join()
{
    if (!impl_->thread)
        return;
    WaitForSingleObject(impl_->thread, INFINITE);
    CloseHandle(impl_->thread);
    // Clearing the handle makes a second Join do nothing and lets Start be used again.
    impl_->thread = nullptr;
}

bool ZpThread::Started() const
{
    // Stays true after the body has returned, until Join.
    return impl_->thread != nullptr;
}
