#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "core.hpp"
#include "error.hpp"
#include "export.hpp"
#include "pending.hpp"

struct pw_registry;
struct pw_proxy;

namespace pipewire
{
    // The client's registry: announcements of every global, and binding by global id.
    // If libpipewire gives no registry the constructor writes "Failed to get registry" to
    // standard error and exits the process with status 1. Must not outlive its core; its
    // listeners may outlive it, and then receive nothing.
    class TOLVANE_EXPORT registry
    {
        core &m_core;

        struct impl;
        std::unique_ptr<impl> m_impl;

        // The new proxy, or the error libpipewire gave for building none.
        [[nodiscard]] result<pw_proxy *> bind_raw(std::uint32_t id, const std::string &type,
                                                  std::uint32_t version) const;

      public:
        explicit registry(core &core);
        ~registry();

        registry(const registry &) = delete;
        registry &operator=(const registry &) = delete;

        [[nodiscard]] pw_registry *get() const;
        [[nodiscard]] core &get_core();

        template <typename Listener> [[nodiscard]] Listener listen() { return Listener{*this}; }

        // Binds the global with the given id as a T (node, port, link, client, device or
        // metadata). With update_strategy::sync the daemon's answer has been dispatched when
        // this returns, so the result can be read at once; a global that is gone by then
        // yields the daemon's error. With update_strategy::none it returns at once, and the
        // result is read after a round trip begun after this call: the done of a sync that
        // was already in flight comes before the answer, and a result read then is an error.
        // This form fits one-shot programs; event-driven ones take the callback form below.
        //
        // Inside a registry callback, bind with update_strategy::none and read the results
        // after one round trip: a sync round trip there nests inside libpipewire's dispatch of
        // the announcements still queued, and when every announcement waits so, memory and
        // stack grow with the square of the graph (see core::update).
        template <typename T>
        [[nodiscard]] std::future<result<T>> bind(std::uint32_t id, update_strategy strategy)
        {
            auto raw = bind_raw(id, T::type, T::version);
            if (!raw)
            {
                return detail::failed<T>(std::move(raw.error()));
            }
            auto future = T::bind(reinterpret_cast<typename T::raw_type *>(*raw));
            m_core.update(strategy);
            return future;
        }

        // Binds the global with the given id as a T, and hands the whole answer (the bound
        // object with its first description, or the error) to callback when it arrives, on
        // the loop's thread, whatever else is in flight: the form for event-driven programs
        // and for registry callbacks. Returns at once; keep the pending while it waits, since
        // destroying it cancels the bind. A bind that cannot be sent is answered at once,
        // inside this call. See pending.
        template <typename T>
        [[nodiscard]] pending<T> bind(std::uint32_t id, std::function<void(result<T>)> callback)
        {
            auto answer = bind<T>(id);
            if (callback)
            {
                answer.then(std::move(callback));
            }
            return answer;
        }

        // As above, the answer kept in the pending until take() reads it (ready() says when).
        template <typename T> [[nodiscard]] pending<T> bind(std::uint32_t id)
        {
            auto raw = bind_raw(id, T::type, T::version);
            if (!raw)
            {
                return pending<T>{result<T>{tl::unexpected(std::move(raw.error()))}};
            }
            return T::bind_later(reinterpret_cast<typename T::raw_type *>(*raw), m_core.get());
        }
    };
} // namespace pipewire
