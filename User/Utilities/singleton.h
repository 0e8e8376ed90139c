#pragma once
// The process-wide instance of one of the tool's singletons. The class keeps its own static
// get_instance and destroy_instance, written as one line each in its own source file, so the
// "delete" trace line names that file and destroy_instance:
//
//   UartProbe *UartProbe::get_instance() { return Singleton<UartProbe>::get(); }
//   void UartProbe::destroy_instance() { Singleton<UartProbe>::destroy(LOG_SITE()); }
//
// The class befriends Singleton<T> when its constructor and destructor are private. One
// std::mutex per class guards the pointer (the thread sanitizer sees it, unlike QMutex); a
// class may guard its own lookups with the same mutex.

#include "logline.h"

#include <mutex>

template <typename T> class Singleton
{
  public:
    // Creates the instance on first use.
    static T *get()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (instance_ == nullptr)
            instance_ = new T();
        return instance_;
    }

    // When the instance exists: logs "delete" as a trace line from `site`, deletes it and
    // clears the pointer, all under the mutex.
    static void destroy(const LogSite &site)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (instance_ == nullptr)
            return;
        LOG_TRACE_AT(site) << "delete";
        delete instance_;
        instance_ = nullptr;
    }

    static std::mutex &mutex() { return mutex_; }

    // The instance or null, without creating it; the caller holds mutex().
    static T *current_locked() { return instance_; }

  private:
    static inline std::mutex mutex_;
    static inline T *instance_ = nullptr;
};
