#pragma once
// Named FIFOs shared between threads: a process-wide registry of message rings, each with
// its own lock and wake-up condition, reached through read and write handles. Every call
// returns 0 or a count on success and -1 on a bad argument. BuffManage is the only user.

// Creation flags. Every FIFO locks with a mutex and wakes readers through a condition, so
// 0x02 must be given; 0x04 (read/write lock) is accepted beside it and changes nothing.
// Tagged records (0x01) are not provided and are refused.
constexpr int kFifoCreateMutex = 0x02;
constexpr int kFifoCreateRwLock = 0x04;

// Open flags. The partial-read modes 0x10 and 0x80 are not provided and are refused.
constexpr int kFifoOpenRead = 0x01;
constexpr int kFifoOpenWrite = 0x02;
constexpr int kFifoOpenNewest = 0x08;      // the cursor starts after the newest record
constexpr int kFifoOpenWaitForever = 0x20; // an empty read waits for a writer without limit
constexpr int kFifoOpenWaitMs = 0x40;      // an empty read waits for a writer at most wait_ms

// Longest name kept; longer names are compared on these first bytes.
constexpr int kFifoNameBytes = 128;

struct FifoHandle;

int fifo_create(const char *name, int capacity, int flags);
int fifo_delete(const char *name);
FifoHandle *fifo_open(const char *name, int flags);
int fifo_close(FifoHandle *handle);
int fifo_write(FifoHandle *handle, const void *data, int len);
int fifo_read(FifoHandle *handle, void *buf, int len, int wait_ms);
int fifo_deinit();
