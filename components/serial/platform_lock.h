#pragma once
// A lock that one thread may take and another release: main takes the option lock and the
// session thread releases it once it has copied the options (a plain mutex or a critical
// section forbids that, so the lock is a flag guarded by one).

#include <cstdint>
#include <memory>

class ZpLock
{
  public:
    ZpLock();
    ~ZpLock();
    ZpLock(const ZpLock &) = delete;
    ZpLock &operator=(const ZpLock &) = delete;

    void Enter();
    // Takes the lock within timeoutMs; false when it stayed held that long.
    bool TryEnterFor(uint32_t timeoutMs);
    void Leave();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
