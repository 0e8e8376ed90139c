#pragma once
// A joinable worker thread. Creation reports failure instead of throwing, so a session start
// can turn it into its error code.

#include <functional>
#include <memory>

class ZpThread
{
  public:
    ZpThread();
    ~ZpThread(); // joins a thread that is still running
    ZpThread(const ZpThread &) = delete;
    ZpThread &operator=(const ZpThread &) = delete;

    // Starts body on a new thread; false when the system refused the thread.
    bool Start(std::function<void()> body);
    // Waits for the thread to end; no-op when none was started or it was joined already.
    void Join();
    bool Started() const;

  private:
    struct Impl;
    static void *Entry(void *impl);
    std::unique_ptr<Impl> impl_;
};
