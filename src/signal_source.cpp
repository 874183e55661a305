#include <tolvane/main_loop.hpp>
#include <tolvane/signal_source.hpp>

#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <pthread.h>

#include <pipewire/loop.h>
#include <spa/support/loop.h>
#include <spa/utils/result.h>

#include "fatal.hpp"

namespace pipewire
{
    namespace
    {
        // The sources alive per thread and signal, and whether the signal was blocked in that
        // thread before the first of them: the mask is a thread's, shared by all its sources,
        // so only the last one to go may give it back.
        class blocked_signals
        {
            struct entry
            {
                pthread_t thread;
                int signal;
                int sources;
                bool was_blocked;
            };

            std::mutex m_mutex;
            std::vector<entry> m_entries;

            std::vector<entry>::iterator find(pthread_t thread, int signal)
            {
                for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
                {
                    if (it->signal == signal && pthread_equal(it->thread, thread))
                    {
                        return it;
                    }
                }
                return m_entries.end();
            }

          public:
            // Counts a source about to be made on the calling thread.
            void acquire(int signal)
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                const pthread_t self = pthread_self();
                auto found = find(self, signal);
                if (found != m_entries.end())
                {
                    ++found->sources;
                    return;
                }
                sigset_t current;
                sigemptyset(&current);
                pthread_sigmask(SIG_SETMASK, nullptr, &current);
                m_entries.push_back(entry{self, signal, 1, sigismember(&current, signal) == 1});
            }

            // Uncounts a source made on thread; the last one unblocks the signal if it was not
            // blocked before, when it goes on the thread it was made on (another thread's mask
            // cannot be changed).
            void release(pthread_t thread, int signal)
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                auto found = find(thread, signal);
                if (found == m_entries.end() || --found->sources > 0)
                {
                    return;
                }
                const bool was_blocked = found->was_blocked;
                m_entries.erase(found);
                if (!was_blocked && pthread_equal(thread, pthread_self()))
                {
                    sigset_t mask;
                    sigemptyset(&mask);
                    sigaddset(&mask, signal);
                    pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);
                }
            }
        };

        // Never destroyed: sources may outlive static destruction.
        blocked_signals &blocked()
        {
            static auto *signals = new blocked_signals;
            return *signals;
        }
    } // namespace

    struct signal_source::impl
    {
        pw_loop *loop = nullptr;
        spa_source *source = nullptr;
        std::function<void(int)> handler;
        int signal = 0;
        pthread_t thread{};

        // The caller is C code, which an exception must not unwind through: noexcept ends the
        // program instead. An empty handler ends the same way, by std::bad_function_call.
        static void dispatch(void *data, int signal) noexcept { static_cast<impl *>(data)->handler(signal); }

        impl() = default;
        impl(const impl &) = delete;
        impl &operator=(const impl &) = delete;
        ~impl()
        {
            if (source)
            {
                pw_loop_destroy_source(loop, source);
                blocked().release(thread, signal);
            }
        }

        // The source, or the result code libpipewire gave for adding none.
        static result<std::unique_ptr<impl>> make(const main_loop &on, int signal,
                                                  std::function<void(int)> handler)
        {
            auto made = std::make_unique<impl>();
            made->loop = on.get();
            made->handler = std::move(handler);
            made->signal = signal;
            made->thread = pthread_self();
            blocked().acquire(signal);
            // Blocks the signal in this thread and reads it from a signalfd. libpipewire sets
            // errno when it adds nothing; a stale value must not pass for it.
            errno = 0;
            made->source = pw_loop_add_signal(made->loop, signal, &impl::dispatch, made.get());
            if (!made->source)
            {
                const int res = errno ? -errno : -EIO;
                // The signal may be blocked even so; it is given back as it was.
                blocked().release(made->thread, signal);
                return tl::unexpected(
                    error{0, res, std::string{"Failed to add signal_source: "} + spa_strerror(res)});
            }
            return made;
        }
    };

    signal_source::signal_source(const main_loop &loop, int signal, std::function<void(int signal)> handler)
    {
        auto made = impl::make(loop, signal, std::move(handler));
        if (!made)
        {
            detail::fatal("Failed to add signal_source");
        }
        m_impl = std::move(*made);
    }

    signal_source::signal_source(std::unique_ptr<impl> made) : m_impl(std::move(made)) {}

    result<signal_source> signal_source::create(const main_loop &loop, int signal,
                                                std::function<void(int signal)> handler)
    {
        auto made = impl::make(loop, signal, std::move(handler));
        if (!made)
        {
            return tl::unexpected(std::move(made.error()));
        }
        return signal_source{std::move(*made)};
    }

    signal_source::signal_source(signal_source &&other) noexcept = default;

    signal_source::~signal_source() = default;

    int signal_source::signal() const
    {
        return m_impl->signal;
    }
} // namespace pipewire
