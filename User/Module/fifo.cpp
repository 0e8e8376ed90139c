/*
 * Keeps a registry of named message rings and hands out handles that read or write them. A write
 * appends under the FIFO's own mutex and wakes its readers; a read takes one record or waits for a
 * change. The registry mutex guards only the list, and it is never held together with a FIFO's
 * mutex, so the two cannot deadlock. Deleting a FIFO takes it off the list first and then marks it
 * unlinked for the handles still open.
 */
#include "fifo.h"

#include "msgring.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <forward_list>
#include <memory>
#include <mutex>
#include <string>

namespace
{

struct NamedFifo {
    std::string name;
    std::unique_ptr<MsgRing> ring;
    std::mutex mutex;
    std::condition_variable cond;
    bool linked = true; // false once removed from the registry; guarded by mutex
};

// Handles keep their FIFO alive, so a handle whose FIFO was deleted meanwhile (possibly
// while its owner waited in a read) only ever finds "not linked" and gets -1.
std::mutex g_registry_mutex;
std::forward_list<std::shared_ptr<NamedFifo>> g_registry; // newest first

std::string fifo_key(const char *name)
{
    // Names are cut the same way on create, find and delete, so two names that agree in their
    // first 128 bytes mean the same FIFO.
    return std::string(name, strnlen(name, kFifoNameBytes));
}

std::shared_ptr<NamedFifo> find_locked(const std::string &key)
{
    for (const auto &f : g_registry)
        if (f->name == key)
            return f;
    return nullptr;
}

void unlink_fifo(const std::shared_ptr<NamedFifo> &fifo)
{
    std::lock_guard<std::mutex> lock(fifo->mutex);
    fifo->linked = false;
    fifo->cond.notify_all(); // a reader waiting without limit must not wait for a dead FIFO
}

void print_line(const char *text)
{
    std::puts(text);
    std::fflush(stdout);
}

} // namespace

struct FifoHandle {
    int flags;
    std::shared_ptr<NamedFifo> fifo;
    RingCursor cursor;
};

int fifo_create(const char *name, int capacity, int flags)
{
    if (!name || !*name || capacity <= static_cast<int>(MsgRing::kRecordHeaderBytes))
        return -1;
    // Refuses unknown bits as well as a missing mutex flag: 0x02 and 0x06 pass, 0x04 alone does
    // not.
    if ((flags & ~(kFifoCreateMutex | kFifoCreateRwLock)) || !(flags & kFifoCreateMutex))
        return -1;
    const std::string key = fifo_key(name);
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    // An existing FIFO counts as success but keeps its own ring, so the capacity and flags of this
    // call have no effect on it.
    if (find_locked(key)) {
        print_line("fifo already exists!");
        return 0;
    }
    auto fifo = std::make_shared<NamedFifo>();
    fifo->name = key;
    fifo->ring = MsgRing::create(static_cast<uint32_t>(capacity), static_cast<uint32_t>(flags));
    if (!fifo->ring)
        return -1;
    g_registry.push_front(std::move(fifo));
    return 0;
}

int fifo_delete(const char *name)
{
    if (!name)
        return -1;
    const std::string key = fifo_key(name);
    std::shared_ptr<NamedFifo> gone;
    {
        // The block releases the registry lock before unlink_fifo takes the FIFO's mutex. A name
        // that is not registered still gives 0.
        std::lock_guard<std::mutex> lock(g_registry_mutex);
        gone = find_locked(key);
        if (gone)
            g_registry.remove(gone);
    }
    if (gone)
        unlink_fifo(gone);
    return 0;
}

FifoHandle *fifo_open(const char *name, int flags)
{
    constexpr int kKnown =
        kFifoOpenRead | kFifoOpenWrite | kFifoOpenNewest | kFifoOpenWaitForever | kFifoOpenWaitMs;
    if (!name || (flags & ~kKnown))
        return nullptr;
    std::shared_ptr<NamedFifo> fifo;
    {
        std::lock_guard<std::mutex> lock(g_registry_mutex);
        fifo = find_locked(fifo_key(name));
    }
    if (!fifo) {
        print_line("fifo not exists!");
        return nullptr;
    }
    // The FIFO may be deleted between the lookup and this line; the handle is still returned, and
    // its reads and writes then give -1. Only a read handle needs its cursor placed.
    auto *h = new FifoHandle{flags, fifo, RingCursor{}};
    if (flags & kFifoOpenRead) {
        std::lock_guard<std::mutex> lock(fifo->mutex);
        fifo->ring->place_cursor(h->cursor, (flags & kFifoOpenNewest) != 0);
    }
    return h;
}

int fifo_close(FifoHandle *handle)
{
    if (!handle)
        return -1;
    // May free the last reference to the FIFO, so no other thread may still be inside a read or
    // write on this handle.
    delete handle;
    return 0;
}

int fifo_write(FifoHandle *handle, const void *data, int len)
{
    if (!handle || !data || len <= 0 || !(handle->flags & kFifoOpenWrite))
        return -1;
    NamedFifo &f = *handle->fifo;
    int result;
    {
        std::lock_guard<std::mutex> lock(f.mutex);
        if (!f.linked)
            return -1;
        result = f.ring->write(data, len);
        if (result > 0)
            f.cond.notify_all();
    }
    return result;
}

int fifo_read(FifoHandle *handle, void *buf, int len, int wait_ms)
{
    if (!handle || !buf || len <= 0 || !(handle->flags & kFifoOpenRead))
        return -1;
    NamedFifo &f = *handle->fifo;
    std::unique_lock<std::mutex> lock(f.mutex);
    if (!f.linked)
        return -1;
    const int result = f.ring->read(handle->cursor, buf, len);
    if (result != 0)
        return result;
    // Wait under the same lock the read held, so a write in between cannot be missed. After
    // the wait the call still answers 0 and the caller reads again.
    const uint32_t seen = f.ring->header().next_seq;
    // Comparing sequence numbers filters out spurious wake-ups and also notices a write that has
    // replaced an older record. Deletion ends the wait too: this call then returns 0 and the next
    // one -1.
    auto woken = [&f, seen] { return !f.linked || f.ring->header().next_seq != seen; };
    // Waiting forever wins when both wait flags are set. With neither flag, or with wait_ms at 0
    // or below, an empty read returns at once.
    if (handle->flags & kFifoOpenWaitForever)
        f.cond.wait(lock, woken);
    else if ((handle->flags & kFifoOpenWaitMs) && wait_ms > 0)
        f.cond.wait_for(lock, std::chrono::milliseconds(wait_ms), woken);
    return 0;
}

int fifo_deinit()
{
    std::forward_list<std::shared_ptr<NamedFifo>> gone;
    {
        std::lock_guard<std::mutex> lock(g_registry_mutex);
        // Emptying the list in one swap lets each FIFO be unlinked without the registry lock. Open
        // handles stay valid and must still be closed.
        gone.swap(g_registry);
    }
    for (const auto &f : gone)
        unlink_fifo(f);
    return 0;
}
