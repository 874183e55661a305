#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace test_support
{
    // A wait that never ends would hang the suite: past the limit the executable exits with a
    // failure, which still stops the shared session.
    class watchdog
    {
        std::mutex m_mutex;
        std::condition_variable m_changed;
        bool m_finished = false;
        std::thread m_thread;

      public:
        explicit watchdog(std::chrono::seconds limit)
            : m_thread(
                  [this, limit]
                  {
                      std::unique_lock<std::mutex> lock(m_mutex);
                      if (!m_changed.wait_for(lock, limit, [this] { return m_finished; }))
                      {
                          const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
                          std::fprintf(stderr, "%s.%s did not finish within %lld s\n",
                                       test->test_suite_name(), test->name(),
                                       static_cast<long long>(limit.count()));
                          std::exit(EXIT_FAILURE);
                      }
                  })
        {
        }
        ~watchdog()
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_finished = true;
            }
            m_changed.notify_one();
            m_thread.join();
        }
        watchdog(const watchdog &) = delete;
        watchdog &operator=(const watchdog &) = delete;
    };
} // namespace test_support
