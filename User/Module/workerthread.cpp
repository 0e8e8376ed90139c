/*
 * Each run ends with a release increment, which stop_and_wait reads with acquire order once wait()
 * has returned.
 */
#include "workerthread.h"

#include "reportpoll.h"

void WorkerThread::run()
{
    work();
    runs_ended.fetch_add(1, std::memory_order_release);
}

bool WorkerThread::wait_processing_events(int ms)
{
    return ::wait_processing_events(ms, &stop_request);
}

void WorkerThread::stop_and_wait()
{
    request_stop();
    wait();
    static_cast<void>(runs_ended.load(std::memory_order_acquire));
}
