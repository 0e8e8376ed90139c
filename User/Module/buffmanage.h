#pragma once
// Process-wide access to the named FIFOs that carry session reports from the session
// registry to the modules that wait for them ("AllComFiFo", "FiFo" + port, "FIFO_" + port).
// One open() joins or creates a FIFO and hands out a handle pair; every later call is checked
// against the list of live pairs, so a closed or foreign BuffHandle only ever gets -1.

#include <QString>

#include <list>
#include <mutex>

struct FifoHandle;

// One write handle and one read handle on a named FIFO. Owned by BuffManage; other modules
// hold BuffHandle pointers only as identifiers.
struct BuffHandle {
    QString name;
    FifoHandle *write_handle = nullptr;
    FifoHandle *read_handle = nullptr;
};

template <typename T> class Singleton;

class BuffManage
{
  public:
    static constexpr int kFifoCapacityBytes = 8192;

    static BuffManage *get_instance();
    static void destroy_instance();

    // Creates the FIFO (8192 bytes) or joins it, and opens a new handle pair. Null on failure.
    BuffHandle *open(const QString &name);
    // Appends one record; its length, or -1 (unknown handle, record too large).
    int buff_write(BuffHandle *handle, const char *data, int len);
    // Takes the next record: its length, 0 when none came within wait_ms, -1 on an unknown
    // handle or a record longer than len (that record is skipped). The manager stays locked
    // during the wait, so every other call waits for it too: keep wait_ms short.
    int buff_read(BuffHandle *handle, char *buf, int len, int wait_ms);
    // Closes both handles and frees the pair; the FIFO and its records stay.
    int buff_close(BuffHandle *handle);
    int buff_delete_fifo(const QString &name);

  private:
    friend class Singleton<BuffManage>;
    BuffManage() = default;
    ~BuffManage();
    BuffManage(const BuffManage &) = delete;
    BuffManage &operator=(const BuffManage &) = delete;

    bool is_registered(const BuffHandle *handle) const;

    std::mutex mutex_;
    std::list<BuffHandle *> handles_;
};
