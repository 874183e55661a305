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
    /// The client's registry: announcements of every global, and binding by global id.
    /// If libpipewire gives no registry the constructor writes "Failed to get registry" to
    /// standard error and exits the process with status 1; create() returns the failure
    /// instead. Must not outlive its core; its listeners may outlive it, and then receive
    /// nothing.
    class TOLVANE_EXPORT registry
    {
        core &m_core;

        struct impl;
        std::unique_ptr<impl> m_impl;

        /// The new proxy, or the error libpipewire gave for building none.
        [[nodiscard]] result<pw_proxy *> bind_raw(std::uint32_t id, const std::string &type,
                                                  std::uint32_t version) const;

        registry(core &core, pw_registry *raw);

      public:
        /// Asks the core for its registry. If libpipewire gives none the constructor writes
        /// "Failed to get registry" to standard error and exits the process; create() returns
        /// the failure instead.
        explicit registry(core &core);

        /// Asks for the registry as the constructor does, without exiting: the registry, or an
        /// error carrying the result code libpipewire gave; -EPIPE once the core's connection
        /// has broken, where a registry would never announce anything. Sends one request and
        /// returns at once: the announcements come as the loop runs.
        [[nodiscard]] static result<registry> create(core &core);
        /// The registry keeps its core's address, and its listeners hold the libpipewire
        /// registry, which follows the move: a registry may be moved at any time on the loop's
        /// thread, and the moved-to one belongs to the same core. A moved-from registry may
        /// only be destroyed.
        registry(registry &&other) noexcept;
        registry &operator=(registry &&) = delete;

        /// Asks the daemon to destroy a global, such as another client's link or node (which
        /// takes the execute permission on it). The daemon answers only when it refuses: the
        /// deferred result is its error (-ENOENT for an id it does not know or the client may
        /// not see, -EPERM for the core), or success once the done of a sync sent after the
        /// request has come without one. Read it after a round trip (or on a later done):
        /// read earlier, or once the connection has broken, it is an error (-EPIPE), never a
        /// wait. The global's removal is announced to every registry listener as the loop
        /// runs. The future may be dropped unread.
        [[nodiscard]] std::future<result<void>> destroy(std::uint32_t global_id);
        /// As above, with the answer handed to callback when it arrives, on the loop's thread
        /// (see pending). Returns at once; a request that cannot be sent is answered at once,
        /// inside this call. An empty callback leaves the answer in the pending; dropping the
        /// pending forgets the answer, not the request.
        pending<void> destroy(std::uint32_t global_id, std::function<void(result<void>)> callback);

        ~registry();

        registry(const registry &) = delete;
        registry &operator=(const registry &) = delete;

        /// The libpipewire registry, still owned by this object.
        [[nodiscard]] pw_registry *get() const;
        /// The core the registry was made from.
        [[nodiscard]] core &get_core();

        /// A listener for this registry's announcements (registry_listener).
        template <typename Listener> [[nodiscard]] Listener listen() { return Listener{*this}; }

        /// Binds the global with the given id as a T (node, port, link, client, device or
        /// metadata). With update_strategy::sync the daemon's answer has been dispatched when
        /// this returns, so the result can be read at once; a global that is gone by then
        /// yields the daemon's error. With update_strategy::none it returns at once, and the
        /// result is read after a round trip begun after this call: the done of a sync that
        /// was already in flight comes before the answer, and a result read then is an error.
        /// This form fits one-shot programs; event-driven ones take the callback form below.
        ///
        /// Inside a registry callback, bind with update_strategy::none and read the results
        /// after one round trip: a sync round trip there nests inside libpipewire's dispatch of
        /// the announcements still queued, and when every announcement waits so, memory and
        /// stack grow with the square of the graph (see core::update).
        template <typename T>
        [[nodiscard]] std::future<result<T>> bind(std::uint32_t id, update_strategy strategy)
        {
            auto raw = bind_raw(id, T::type, T::version);
            if (!raw)
            {
                return detail::failed<T>(std::move(raw.error()));
            }
            auto future =
                detail::bind_through<T>(reinterpret_cast<typename T::raw_type *>(*raw), m_core.get(), 0);
            m_core.update(strategy);
            return future;
        }

        /// Binds the global with the given id as a T, and hands the whole answer (the bound
        /// object with its first description, or the error) to callback when it arrives, on
        /// the loop's thread, whatever else is in flight: the form for event-driven programs
        /// and for registry callbacks. Returns at once; keep the pending while it waits, since
        /// destroying it cancels the bind. A bind that cannot be sent is answered at once,
        /// inside this call. See pending.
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

        /// As above, the answer kept in the pending until take() reads it (ready() says when).
        template <typename T> [[nodiscard]] pending<T> bind(std::uint32_t id)
        {
            auto raw = bind_raw(id, T::type, T::version);
            if (!raw)
            {
                return pending<T>{result<T>{tl::unexpected(std::move(raw.error()))}};
            }
            return T::bind_later(reinterpret_cast<typename T::raw_type *>(*raw), m_core.get());
        }

        /// Reads the description of the global with the given id without keeping the object,
        /// for a program that only looks (a listing, a search): binds it, hands its first
        /// description to read as a view (T::info_view, such as node_info_view) on the loop's
        /// thread as soon as it arrives, and lets the proxy go there. No dictionary is copied;
        /// what read keeps, it copies. T is node, port, link, client or device. As with bind,
        /// PipeWire 1.x refuses an id this connection's registry has not announced yet ("no
        /// global ... any more"): ids learnt elsewhere (another connection, pw-dump) are asked
        /// for after a round trip.
        ///
        /// The pending is then answered: success once read has run, the daemon's error when
        /// the global went before it was bound (read never runs), -EPIPE when the connection
        /// breaks first. Nothing else is asked of the daemon, so after a round trip begun
        /// after this call (core::update with update_strategy::sync, or the done of a later
        /// core::sync) every description asked for has been read. Returns at once and may be
        /// called from any callback; a request that cannot be sent is answered at once.
        /// Destroying the pending before the description comes cancels it: read never runs.
        template <typename T>
        [[nodiscard]] pending<void> describe(std::uint32_t id,
                                             std::function<void(const typename T::info_view &)> read)
        {
            auto raw = bind_raw(id, T::type, T::version);
            if (!raw)
            {
                return pending<void>{result<void>{tl::unexpected(std::move(raw.error()))}};
            }
            return T::describe(reinterpret_cast<typename T::raw_type *>(*raw), m_core.get(), std::move(read));
        }
    };
} // namespace pipewire
