#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "error.hpp"
#include "export.hpp"
#include "pending.hpp"

struct pw_core;
struct pw_proxy;

namespace pipewire
{
    /// Owns one libpipewire proxy, the local end of an object in the daemon. Destroying the
    /// handle (or assigning onto it) destroys the proxy. When libpipewire destroys the proxy
    /// itself, the handle notices and then owns nothing. When the daemon removes the object or
    /// the core disconnects, the handle keeps the proxy (to free it) but sends no more requests.
    /// Movable, not copyable. On the loop thread a handle (and so any bound object) may be
    /// destroyed at any time, also from a callback that runs while one of the proxy's own events
    /// is being delivered: every hook on the proxy leaves it in its destroy event.
    class TOLVANE_EXPORT proxy
    {
        struct impl;
        std::unique_ptr<impl> m_impl;

      public:
        /// The libpipewire type this handle owns.
        using raw_type = pw_proxy;

        /// Takes ownership of raw (which may be null: the handle then owns nothing).
        explicit proxy(pw_proxy *raw);
        /// As above, for a proxy made through the core connection (the answers of the callback
        /// forms watch it, so that they end when it breaks).
        proxy(pw_proxy *raw, pw_core *connection);
        /// Takes over the other handle's proxy; the other then owns nothing.
        proxy(proxy &&other) noexcept;
        /// Destroys the proxy held so far, then takes over the other one.
        proxy &operator=(proxy &&other) noexcept;
        virtual ~proxy();

        proxy(const proxy &) = delete;
        proxy &operator=(const proxy &) = delete;

        /// Destroys the remote proxy now; later calls and the destructor do nothing more.
        void destroy();

        /// The global id the daemon bound the proxy to (SPA_ID_INVALID if it has none).
        [[nodiscard]] std::uint32_t id() const;
        /// The interface type, such as "PipeWire:Interface:Node"; empty when the handle owns no
        /// proxy.
        [[nodiscard]] std::string type() const;
        /// The interface version the proxy was made with; 0 when the handle owns no proxy.
        [[nodiscard]] std::uint32_t version() const;
        /// The libpipewire proxy, still owned by the handle; null when it owns none.
        [[nodiscard]] pw_proxy *get() const;
        /// The core connection the proxy was made through, when known (null otherwise).
        [[nodiscard]] pw_core *connection() const;
        /// True once the remote object is out of reach: the daemon removed it, the core it came
        /// through disconnected, or the handle owns no proxy. Requests are then not sent.
        [[nodiscard]] bool removed() const;

        /// Listens for the daemon's confirmation of a fresh proxy. The deferred future yields
        /// the proxy once the bound event has been dispatched, or the daemon's error. Read it
        /// after a round trip: if the answer has not been dispatched by then (no round trip ran,
        /// or the connection broke), the result is an error (-EPIPE) instead of a wait that
        /// could never end. The first answer counts. The future owns the proxy until it is read:
        /// reading hands the proxy to the returned handle, or destroys it when the result is an
        /// error, and a future dropped unread destroys it then and there (and with it an object
        /// this client created through it), answered or not. Like a handle, the future must not
        /// outlive the context. A null proxy yields an error.
        [[nodiscard]] static std::future<result<proxy>> bind(pw_proxy *raw);
        /// As above, for a proxy made through the core connection, which the handle keeps.
        [[nodiscard]] static std::future<result<proxy>> bind(pw_proxy *raw, pw_core *connection);
        /// As bind, with the answer handed over when it arrives: a sync sent on the proxy after
        /// the request marks the end of the answer, so it is complete whatever else is in
        /// flight (see pending).
        /// The answer also ends, with an error, when connection (the core the request went
        /// through) breaks first.
        [[nodiscard]] static pending<proxy> bind_later(pw_proxy *raw, pw_core *connection);
    };
} // namespace pipewire
