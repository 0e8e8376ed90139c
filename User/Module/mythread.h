#pragma once
// Runs one plain function with one argument on a new thread, started at construction.

#include "workerthread.h"

class MyThread : public WorkerThread
{
    Q_OBJECT
  public:
    using ThreadFunc = void (*)(void *);

    // The parent is not used: the owner deletes the thread itself after the function returned.
    MyThread(ThreadFunc func, void *arg, QObject *parent = nullptr);
    // Waits for the function to return.
    ~MyThread() override;

  protected:
    void work() override;

  private:
    ThreadFunc func_;
    void *arg_;
};
