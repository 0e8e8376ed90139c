#pragma once
// The base of the tool's worker threads (upgrade worker, test worker, the probe's thread): a
// stop flag that the thread body polls, and a teardown that the thread sanitizer can follow.
// Qt's QThread::wait orders the end of the thread body before what follows it, but the
// sanitizer cannot see inside Qt: the body therefore ends by counting a run-end counter that
// the teardown reads after the wait.

#include <QThread>

#include <atomic>

class WorkerThread : public QThread
{
    Q_OBJECT

  public:
    explicit WorkerThread(QObject *parent = nullptr) : QThread(parent) {}

    // Thread-safe: asks a running body to end at its next check.
    virtual void request_stop() { stop_request.store(true); }

    // The first step of every derived destructor: asks the body to stop and waits for it, so
    // nothing the body uses is destroyed under it. An owner may call it first to read what
    // the stopped run left behind.
    void stop_and_wait();

  protected:
    // The thread body; it should return soon once stop_requested() is true.
    virtual void work() = 0;

    bool stop_requested() const { return stop_request.load(); }
    const std::atomic<bool> *stop_flag() const { return &stop_request; }

    // Waits ms milliseconds processing the thread's events, so sessions opened in this thread
    // keep receiving; false when a stop was requested meanwhile.
    bool wait_processing_events(int ms);

  private:
    void run() final;

    std::atomic<bool> stop_request{false};
    std::atomic<int> runs_ended{0};
};
