#pragma once

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "error.hpp"

namespace pipewire
{
    namespace detail
    {
        /// What a pending answer and the code that waits for it share. The waiting side (its
        /// hooks, and the proxy it holds until the answer is taken) is owned here as waiter,
        /// so that dropping the last pending ends the wait.
        template <typename T> struct answer_state
        {
            std::optional<result<T>> value;
            std::function<void(result<T>)> callback;
            std::shared_ptr<void> waiter;
            bool taken = false;

            /// The answer has come: to the callback if one waits, else kept for take(). Called
            /// by the waiter on the loop's thread, from one of its own hooks; the waiter goes
            /// once this returns, so it hears nothing more.
            /// self is an owning local of the caller's (a locked weak pointer), so the state
            /// outlives a callback that destroys its pending.
            static void settle(const std::shared_ptr<answer_state> &self, result<T> answer)
            {
                // Keeps the waiter, whose hook is running, until the end of this call.
                const auto waiter = std::move(self->waiter);
                if (self->callback)
                {
                    auto callback = std::move(self->callback);
                    self->callback = nullptr;
                    self->taken = true;
                    callback(std::move(answer));
                    return;
                }
                self->value.emplace(std::move(answer));
            }
        };

        /// What a future read before its answer gives: the answer may still come (a sync was in
        /// flight, and its done came first) or never will (the connection broke).
        inline constexpr const char *read_too_early =
            "the answer had not arrived when the result was read: read it after a round trip "
            "begun after the request (core::update with update_strategy::sync, or the done of a "
            "core::sync sent after it), or take it when it arrives with the callback form "
            "(pending::then); if the connection broke, no answer comes";

        /// The text a pending answer gives when it is read before it has come.
        inline constexpr const char *not_yet_answered =
            "the answer has not arrived yet: wait for it with pending::then, or read it once "
            "pending::ready is true";
    } // namespace detail

    /// The answer to one request that the daemon answers later, such as a bind, a create, a
    /// sync or a set_param. It arrives on the loop's thread while the loop runs, and is handed
    /// to the callback given to then(), or kept until take() reads it. Nothing is guessed: the
    /// answer is complete when it arrives (a bound object with its first description), whatever
    /// else is in flight.
    ///
    /// An answer never lost: it is the daemon's reply, or the daemon's error, or an error
    /// (-EPIPE) once the connection to the daemon has broken. The exception is a core destroyed
    /// while the request waits: the callback is then not run (the program is tearing down), and
    /// take() gives the error.
    ///
    /// This form fits event-driven programs: make the request, give a callback, keep the
    /// pending while it waits, return to the loop. For one-shot programs that make a round
    /// trip after their requests, the std::future forms of the same calls are shorter.
    ///
    /// Movable, not copyable. Destroying (or assigning onto) a pending cancels the request: the
    /// callback never runs, and a bound proxy not yet taken is destroyed, and with it an object
    /// this client created through it. A pending, like the object it answers for, must not
    /// outlive its context. Loop thread only.
    template <typename T> class pending
    {
        std::shared_ptr<detail::answer_state<T>> m_state;

      public:
        /// Holds no request: ready() is false and take() an error.
        pending() = default;
        /// Waits on state, which the library's waiter settles when the answer comes.
        explicit pending(std::shared_ptr<detail::answer_state<T>> state) : m_state(std::move(state)) {}
        /// An answer known at once, such as a request that could not be sent.
        explicit pending(result<T> answer) : m_state(std::make_shared<detail::answer_state<T>>())
        {
            m_state->value.emplace(std::move(answer));
        }

        /// Takes over the other's request; the other then holds none.
        pending(pending &&) noexcept = default;
        /// Cancels the request held so far (see the class), then takes over the other's.
        pending &operator=(pending &&) noexcept = default;
        ~pending() = default;

        pending(const pending &) = delete;
        pending &operator=(const pending &) = delete;

        /// True when the answer has arrived and has not been taken (by take() or a callback).
        [[nodiscard]] bool ready() const { return m_state && m_state->value.has_value(); }

        /// True while the request waits for its answer.
        [[nodiscard]] bool waiting() const
        {
            return m_state && !m_state->value && !m_state->taken && m_state->waiter;
        }

        /// The answer, once: it is moved out. Before it has arrived, or after it was taken, the
        /// result is an error (-EAGAIN, or -EALREADY) that says so; the request still waits.
        [[nodiscard]] result<T> take()
        {
            if (!m_state)
            {
                return tl::unexpected(error{0, -EINVAL, "no request is pending here"});
            }
            if (m_state->taken)
            {
                return tl::unexpected(error{0, -EALREADY, "the answer was already taken"});
            }
            if (!m_state->value)
            {
                return tl::unexpected(error{0, -EAGAIN, detail::not_yet_answered});
            }
            m_state->taken = true;
            auto answer = std::move(*m_state->value);
            m_state->value.reset();
            return answer;
        }

        /// Hands the answer to callback when it arrives, on the loop's thread, once; at once
        /// (inside this call) when it has already arrived. Replaces an earlier callback. The
        /// callback may destroy this pending, or make new requests. Nothing is called when the
        /// answer was taken already, or when this pending holds no request.
        void then(std::function<void(result<T>)> callback)
        {
            if (!m_state || m_state->taken)
            {
                return;
            }
            if (m_state->value)
            {
                const auto keep = m_state;
                auto answer = std::move(*keep->value);
                keep->value.reset();
                keep->taken = true;
                callback(std::move(answer));
                return;
            }
            m_state->callback = std::move(callback);
        }
    };

    namespace detail
    {
        /// A pending answer and the state its waiter settles.
        template <typename T> std::pair<pending<T>, std::shared_ptr<answer_state<T>>> make_pending()
        {
            auto state = std::make_shared<answer_state<T>>();
            return {pending<T>{state}, state};
        }
    } // namespace detail
} // namespace pipewire
