#pragma once

#include <cstddef>
#include <string>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temporary_directory.hpp"

namespace test_support
{
    // A FIFO whose reading end this holds open, shrunk to one page, and never reads: a program
    // that writes to its path finds it full after 4 kB, as a log reader that stalls leaves it.
    class unread_pipe
    {
        temporary_directory m_dir{"unread"};
        std::string m_path = m_dir / "out";
        int m_fd = -1;

      public:
        unread_pipe()
        {
            EXPECT_EQ(mkfifo(m_path.c_str(), 0600), 0);
            // Opened first, so a writer's open does not wait for a reader.
            m_fd = open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            EXPECT_GE(m_fd, 0);
            EXPECT_EQ(fcntl(m_fd, F_SETPIPE_SZ, 4096), 4096);
        }
        ~unread_pipe() { close(m_fd); }
        unread_pipe(const unread_pipe &) = delete;
        unread_pipe &operator=(const unread_pipe &) = delete;

        [[nodiscard]] const std::string &path() const { return m_path; }
        // How many bytes wait in the pipe.
        [[nodiscard]] std::size_t queued() const
        {
            int bytes = 0;
            ioctl(m_fd, FIONREAD, &bytes);
            return static_cast<std::size_t>(bytes);
        }
        // What has come so far, appended to text.
        void read_into(std::string &text) const
        {
            char buffer[65536];
            ssize_t n = 0;
            while ((n = read(m_fd, buffer, sizeof buffer)) > 0)
            {
                text.append(buffer, static_cast<std::size_t>(n));
            }
        }
    };
} // namespace test_support
