/*
 * Ends the whole executable when a test outlasts its limit. A thread waits for the finished flag
 * that the destructor sets; if the limit passes first, it stops the registered sessions and exits
 * the process. One mutex guards both the flag and the session list.
 */
#include "watchdog.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <unistd.h>

namespace test_support
{
    watchdog::watchdog(std::chrono::seconds limit)
        : m_thread(
              [this, limit]
              {
                  std::unique_lock<std::mutex> lock(m_mutex);
                  // The predicate ignores spurious wakeups and also catches a flag that was set
                  // before the wait began.
                  if (!m_changed.wait_for(lock, limit, [this] { return m_finished; }))
                  {
                      expire(limit);
                  }
              })
    {
    }

    watchdog::~watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_finished = true;
        }
        m_changed.notify_one();
        // Joined with the mutex released, since the thread must take it again to leave its wait.
        m_thread.join();
    }

    void watchdog::guard(private_session &session)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sessions.push_back(&session);
    }

    // Runs on the watchdog's thread with the mutex held, so no session is added meanwhile.
    void watchdog::expire(std::chrono::seconds limit)
    {
        const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::fprintf(stderr, "%s.%s did not finish within %lld s\n", test ? test->test_suite_name() : "?",
                     test ? test->name() : "?", static_cast<long long>(limit.count()));
        for (auto *session : m_sessions)
        {
            session->stop();
            std::error_code ignored;
            std::filesystem::remove_all(session->dir(), ignored);
        }
        std::fflush(nullptr);
        _exit(EXIT_FAILURE);
    }
} // namespace test_support
