#pragma once
// A lock that one thread may take and another release: main takes the option lock and the
// session thread releases it once it has copied the options (a std::mutex forbids that).

#include <condition_variable>
#include <cstdint>
#include <mutex>

class ZpLock {
public:
    void Enter();
    // Takes the lock within timeoutMs; false when it stayed held that long.
    bool TryEnterFor(uint32_t timeoutMs);
    void Leave();

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    bool held_ = false;
};
