#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session.hpp"

namespace test_support
{
    // A wait that never ends would hang the suite. Past the limit the watchdog stops the
    // sessions it guards, ends their processes and removes their folders, and then ends the
    // executable with a failure, without running static destructors: those would tear down
    // libpipewire under the main thread, which is still inside the wait.
    class watchdog
    {
        std::mutex m_mutex;
        std::condition_variable m_changed;
        bool m_finished = false;
        std::vector<private_session *> m_sessions;
        std::thread m_thread;

        [[noreturn]] void expire(std::chrono::seconds limit);

      public:
        explicit watchdog(std::chrono::seconds limit);
        ~watchdog();
        watchdog(const watchdog &) = delete;
        watchdog &operator=(const watchdog &) = delete;

        // A session to stop if the limit passes; it must outlive the watchdog.
        void guard(private_session &session);
    };

    // A test under a watchdog of 120 s, started before SetUp's work and stopped after
    // TearDown's. Sessions the test starts itself, and the shared one, are handed to it with
    // guard().
    class watched_test : public ::testing::Test
    {
        std::optional<watchdog> m_watchdog;

      protected:
        void SetUp() override { m_watchdog.emplace(std::chrono::seconds(120)); }
        void TearDown() override { m_watchdog.reset(); }

        // The session, guarded by this test's watchdog.
        private_session &guard(private_session &session)
        {
            m_watchdog->guard(session);
            return session;
        }
        // The shared session, started if need be and guarded.
        private_session &guarded_shared_session() { return guard(shared_session()); }
    };
} // namespace test_support
