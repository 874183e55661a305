#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "error.hpp"
#include "export.hpp"
#include "pending.hpp"

struct pw_core;
struct pw_proxy;

namespace pipewire
{
    class context;
    class core_listener;
    class properties;
    class link;

    /// Whether a call that sends requests then waits for the daemon's answers (core::update).
    enum class update_strategy : std::uint8_t
    {
        sync = 0, ///< make one round trip before returning
        none = 1, ///< return at once; a later round trip or the running loop delivers the answer
    };

    /// The connection to the daemon. If it cannot be made the constructor writes
    /// "Failed to connect core" to standard error and exits the process with status 1;
    /// connect() returns the failure instead. The context must outlive the core, and so must
    /// the registry made from it. Listeners and objects bound or created through it may outlive
    /// it: once it is destroyed they receive nothing and send nothing.
    class TOLVANE_EXPORT core
    {
        context *m_context;

        struct impl;
        std::unique_ptr<impl> m_impl;

        /// The new proxy, or the error libpipewire gave for building none.
        [[nodiscard]] result<pw_proxy *> create_object(const std::string &factory_name,
                                                       const properties &props, const std::string &type,
                                                       std::uint32_t version) const;
        void round_trip();

        core(context &ctx, pw_core *raw);

      public:
        /// Connects to the daemon through ctx, or exits the process (see the class).
        explicit core(context &ctx);
        /// Connects as the constructor does, without exiting: the core, or an error carrying
        /// the result code libpipewire gave (such as -ENOENT when no daemon listens on the
        /// socket). Blocks only while the socket connects; no round trip runs.
        [[nodiscard]] static result<core> connect(context &ctx);
        /// A core may be moved until a registry is made from it (the registry keeps its
        /// address); a moved-from core may only be destroyed.
        core(core &&other) noexcept;
        ~core();

        core(const core &) = delete;
        core &operator=(const core &) = delete;
        core &operator=(core &&) = delete;

        /// Sends a sync request for the core object; returns its sequence number, or a negative
        /// errno value when the request could not be sent.
        int sync(int seq);
        /// Sends a sync request and hands its answer to callback on the loop's thread: success
        /// on its done, by which everything the daemon sent before has been dispatched, or an
        /// error (-EPIPE) when the connection breaks first. Keep the pending while it waits;
        /// destroying it cancels the wait. An empty callback leaves the answer in the pending.
        [[nodiscard]] pending<void> sync(std::function<void(result<void>)> callback);

        /// Runs the round trip the strategy selects. A sync round trip runs the loop until the
        /// daemon's done event for it has been dispatched (everything the daemon sent before it
        /// has then been dispatched too) or until the connection breaks. It may be called from
        /// inside a callback; nested round trips each return after their own done event.
        ///
        /// A nested round trip is costly. libpipewire dispatches the messages still queued inside
        /// the waiting callback, one level deeper for every wait, and each level keeps its own
        /// read buffer: when every announcement's handler waits, memory and stack grow with the
        /// square of the graph, and a large graph overflows the stack. In handlers, ask with
        /// update_strategy::none and read the results after one round trip, or on the done of
        /// a sync sent after the requests.
        void update(update_strategy strategy);
        /// As update(strategy), with the strategy chosen at compile time.
        template <update_strategy Strategy> void update()
        {
            if constexpr (Strategy == update_strategy::sync)
            {
                round_trip();
            }
        }

        /// False once the connection to the daemon has broken (the daemon stopped or crashed).
        [[nodiscard]] bool connected() const;

        /// A listener for this core's events (core_listener).
        template <typename Listener> [[nodiscard]] Listener listen() { return Listener{*this}; }

        /// Asks the daemon to create an object through a factory. The future's result is the
        /// bound object, or the daemon's error; with update_strategy::none the caller lets the
        /// loop dispatch the answer (a later round trip) before reading it. props is only read.
        /// The future owns the new proxy until it is read: dropped unread, it destroys the proxy
        /// and so the object created (see proxy::bind).
        /// Inside a callback prefer update_strategy::none: see update() for what a nested
        /// round trip costs.
        template <typename T>
        [[nodiscard]] std::future<result<T>> create(const std::string &factory_name, const properties &props,
                                                    const std::string &type, std::uint32_t version,
                                                    update_strategy strategy);

        /// As above, with the answer (the bound object, or the daemon's error) handed to callback
        /// when it arrives, on the loop's thread, whatever else is in flight. Returns at once;
        /// keep the pending while it waits: destroying it before the answer destroys the proxy,
        /// and with it the object. A request that cannot be sent is answered at once, inside
        /// this call. An empty callback leaves the answer in the pending (see pending).
        template <typename T>
        [[nodiscard]] pending<T> create(const std::string &factory_name, const properties &props,
                                        const std::string &type, std::uint32_t version,
                                        std::function<void(result<T>)> callback);

        /// Links an output port to an input port through "link-factory".
        template <typename T>
        [[nodiscard]] std::future<result<T>>
        create_simple(std::uint32_t input_port, std::uint32_t output_port, update_strategy strategy);
        /// As above, with more properties for the link, such as object.linger ("true": the link
        /// stays after this client goes) or link.passive. The ports are taken from the ids;
        /// link.input.port and link.output.port in extra are ignored.
        template <typename T>
        [[nodiscard]] std::future<result<T>> create_simple(std::uint32_t input_port,
                                                           std::uint32_t output_port, const properties &extra,
                                                           update_strategy strategy);
        /// The link's answer handed to callback when it arrives (see create with a callback).
        template <typename T>
        [[nodiscard]] pending<T> create_simple(std::uint32_t input_port, std::uint32_t output_port,
                                               std::function<void(result<T>)> callback);
        /// As above, with more properties for the link (see the second form).
        template <typename T>
        [[nodiscard]] pending<T> create_simple(std::uint32_t input_port, std::uint32_t output_port,
                                               const properties &extra,
                                               std::function<void(result<T>)> callback);

        /// The libpipewire core, still owned by this object.
        [[nodiscard]] pw_core *get() const;
        /// The context the core was made from.
        [[nodiscard]] context *get_context();
    };

    namespace detail
    {
        /// T::bind with the core connection where T takes it (the library's kinds), else
        /// without: a program's own kinds may define bind(raw) alone.
        template <typename T>
        auto bind_through(typename T::raw_type *raw, pw_core *connection, int)
            -> decltype(T::bind(raw, connection))
        {
            return T::bind(raw, connection);
        }
        template <typename T> auto bind_through(typename T::raw_type *raw, pw_core *, long)
        {
            return T::bind(raw);
        }

        /// A future that already holds an error, for requests that never reached the daemon.
        template <typename T> std::future<result<T>> failed(error err)
        {
            std::promise<result<T>> promise;
            promise.set_value(tl::unexpected(std::move(err)));
            return promise.get_future();
        }
    } // namespace detail

    // Inline, like the code in the class bodies: every program makes its own copy, and the
    // shared library's stays inside it.
    template <typename T>
    inline std::future<result<T>> core::create(const std::string &factory_name, const properties &props,
                                               const std::string &type, std::uint32_t version,
                                               update_strategy strategy)
    {
        auto raw = create_object(factory_name, props, type, version);
        if (!raw)
        {
            return detail::failed<T>(std::move(raw.error()));
        }
        auto future = detail::bind_through<T>(reinterpret_cast<typename T::raw_type *>(*raw), get(), 0);
        update(strategy);
        return future;
    }

    template <typename T>
    inline pending<T> core::create(const std::string &factory_name, const properties &props,
                                   const std::string &type, std::uint32_t version,
                                   std::function<void(result<T>)> callback)
    {
        auto raw = create_object(factory_name, props, type, version);
        auto answer = raw ? T::bind_later(reinterpret_cast<typename T::raw_type *>(*raw), get())
                          : pending<T>{result<T>{tl::unexpected(std::move(raw.error()))}};
        if (callback)
        {
            answer.then(std::move(callback));
        }
        return answer;
    }

    // The link forms the library compiles; the member templates document them.
    /// @cond
    template <>
    std::future<result<link>> core::create_simple<link>(std::uint32_t input_port, std::uint32_t output_port,
                                                        update_strategy strategy);
    template <>
    std::future<result<link>> core::create_simple<link>(std::uint32_t input_port, std::uint32_t output_port,
                                                        const properties &extra, update_strategy strategy);
    template <>
    pending<link> core::create_simple<link>(std::uint32_t input_port, std::uint32_t output_port,
                                            std::function<void(result<link>)> callback);
    template <>
    pending<link> core::create_simple<link>(std::uint32_t input_port, std::uint32_t output_port,
                                            const properties &extra,
                                            std::function<void(result<link>)> callback);
    /// @endcond
} // namespace pipewire
