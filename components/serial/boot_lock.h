#pragma once
// The boot lock: one process-wide record that lets one session at a time download target
// code. The download (components/boot) takes it: Mutex.Enter(), Owner = its SessionId,
// pause 100 ms; and gives it back: Owner = 0, Mutex.Leave(), whatever the result.
// Every link operation of every session (serial_link.h, except open, close and the RTS calls)
// first waits in 100 ms steps while Owner holds another session's id. Id 0 means nobody,
// so sessions with id 0 never hold each other up through that check.

#include "platform_lock.h"

#include <atomic>
#include <cstdint>

struct BootLock {
    ZpLock Mutex;                   // one download at a time
    std::atomic<uint32_t> Owner{0}; // SessionId of the downloading session, 0 when none
};

constexpr uint32_t kBootLockPollMs = 100;

// The one boot lock of the process.
BootLock &ProcessBootLock();

// Waits while another session (id other than 0 and other than sessionId) owns the boot lock.
void WaitForBootLock(uint32_t sessionId);
