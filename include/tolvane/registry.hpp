#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "core.hpp"
#include "error.hpp"
#include "export.hpp"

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
        // result is read after the next round trip.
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
    };
} // namespace pipewire
