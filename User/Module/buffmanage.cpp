/*
 * Keeps a list of handle pairs, each a write and a read handle on one named FIFO. open adds a
 * pair; write, read and close look the pointer up by address before they dereference it. One mutex
 * covers both the lookup and the FIFO call that follows, so a pair cannot be closed by one thread
 * while another is reading or writing through it.
 */
#include "buffmanage.h"

#include "fifo.h"
#include "logline.h"
#include "singleton.h"

#include <algorithm>

namespace
{

constexpr int kWriteOpenFlags = kFifoOpenWrite;
constexpr int kReadOpenFlags = kFifoOpenRead | kFifoOpenNewest | kFifoOpenWaitMs;
} // namespace

BuffManage *BuffManage::get_instance()
{
    return Singleton<BuffManage>::get();
}

void BuffManage::destroy_instance()
{
    Singleton<BuffManage>::destroy(LOG_SITE());
}

BuffManage::~BuffManage()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (BuffHandle *h : handles_) {
        fifo_close(h->write_handle);
        fifo_close(h->read_handle);
        delete h;
    }
    handles_.clear();
    fifo_deinit();
}

// Does not lock: callers already hold mutex_, which is not recursive. Null is not registered.
bool BuffManage::is_registered(const BuffHandle *handle) const
{
    return handle && std::find(handles_.begin(), handles_.end(), handle) != handles_.end();
}

BuffHandle *BuffManage::open(const QString &name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const QByteArray key = name.toUtf8();
    if (fifo_create(key.constData(), kFifoCapacityBytes, kFifoCreateMutex) != 0) {
        LOG_TRACE() << "open err!";
        return nullptr;
    }
    FifoHandle *w = fifo_open(key.constData(), kWriteOpenFlags);
    if (!w) {
        LOG_TRACE() << "open err!";
        fifo_delete(key.constData());
        return nullptr;
    }
    FifoHandle *r = fifo_open(key.constData(), kReadOpenFlags);
    if (!r) {
        LOG_TRACE() << "open err!";
        // Undoes the earlier steps in reverse order: the write handle first, then the name.
        fifo_close(w);
        fifo_delete(key.constData());
        return nullptr;
    }
    auto *h = new BuffHandle{name, w, r};
    handles_.push_back(h);
    return h;
}

int BuffManage::buff_write(BuffHandle *handle, const char *data, int len)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!is_registered(handle))
        return -1;
    return fifo_write(handle->write_handle, data, len);
}

int BuffManage::buff_read(BuffHandle *handle, char *buf, int len, int wait_ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!is_registered(handle))
        return -1;
    return fifo_read(handle->read_handle, buf, len, wait_ms);
}

int BuffManage::buff_close(BuffHandle *handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!is_registered(handle))
        return -1;
    // Leaves the list under the same lock that covers the delete, so later calls no longer find
    // the pair.
    handles_.remove(handle);
    fifo_close(handle->write_handle);
    fifo_close(handle->read_handle);
    delete handle;
    return 0;
}

// Goes by name alone and leaves handles_ as it is; pairs on this FIFO stay registered until
// buff_close.
int BuffManage::buff_delete_fifo(const QString &name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return fifo_delete(name.toUtf8().constData());
}
