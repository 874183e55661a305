/*
 * Owns a connection to the PipeWire daemon and offers ways to wait on it, to create objects over
 * it and to notice its loss. Connecting reserves connection_flags in the core's user data, and the
 * constructor then hooks the error, removed and destroy events, which all lead to impl::lost().
 * That marks the connection broken, answers the requests watching it and quits the loop, so that a
 * blocked round_trip() returns. The blocking round_trip() and the callback form of sync() both
 * send a sync and wait for the done event with the same sequence number. Teardown unhooks those
 * events before it disconnects.
 */
#include <tolvane/context.hpp>
#include <tolvane/core.hpp>
#include <tolvane/core_listener.hpp>
#include <tolvane/link.hpp>
#include <tolvane/listener.hpp>
#include <tolvane/main_loop.hpp>
#include <tolvane/properties.hpp>

#include <cerrno>
#include <cstdint>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <pipewire/core.h>
#include <pipewire/properties.h>
#include <pipewire/proxy.h>
#include <spa/utils/result.h>

#include "connection.hpp"
#include "fatal.hpp"

namespace pipewire
{
    // Lives on the heap so that its address, which the event callbacks hold, stays the same when
    // the core is moved.
    struct core::impl
    {
        // Owned: ~core() disconnects it.
        pw_core *core = nullptr;
        // Set once libpipewire reports that the connection is gone; no answer can come after
        // that, so round trips stop waiting.
        bool broken = false;
        // Borrowed from the context, and needed by lost() to wake a waiting round_trip().
        main_loop *loop = nullptr;
        std::optional<core_listener> errors;
        // The core proxy itself: removed or destroyed, it carries nothing any more.
        listener proxy_events;
        // libpipewire keeps a pointer to this table and does not copy it, so it must stay in place
        // for as long as proxy_events is registered.
        pw_proxy_events events{};

        // Can run more than once for one loss, for instance on the error and again on removed. The
        // second run finds the list of watches already emptied, so no request is told twice.
        void lost()
        {
            broken = true;
            // Every request waiting on the connection is answered from here.
            detail::report_connection_lost(core);
            // Comes after broken is set: round_trip() tests the flag when run() returns, and would
            // go back to waiting if it were still false.
            loop->quit();
        }
    };

    namespace
    {
        // The connection, or what libpipewire said about failing to make one.
        result<pw_core *> connect_raw(context &ctx)
        {
            // libpipewire sets errno when it connects nothing; a stale value must not pass for it.
            errno = 0;
            // The size reserves room in the core's user data for the flags that flags_of() later
            // reads from there.
            auto *raw = pw_context_connect(ctx.get(), nullptr, sizeof(detail::connection_flags));
            if (!raw)
            {
                // Turns errno into a negative result code: ECONNREFUSED becomes -ECONNREFUSED, and
                // an errno still at 0 becomes -EIO, so a failure never carries the code 0.
                const int res = errno ? -errno : -EIO;
                return tl::unexpected(
                    error{0, res, std::string{"Failed to connect core: "} + spa_strerror(res)});
            }
            // The reserved memory holds no object yet. The constructor makes the list head point
            // to itself, which is what an empty spa_list looks like; appending a watch to a head
            // that is merely zeroed would follow a null pointer.
            new (pw_core_get_user_data(raw)) detail::connection_flags{};
            return raw;
        }

        pw_core *connected_or_exit(context &ctx)
        {
            auto raw = connect_raw(ctx);
            if (!raw)
            {
                detail::fatal("Failed to connect core");
            }
            return *raw;
        }
    } // namespace

    // A constructor cannot return an error, so a failed connection ends in detail::fatal().
    // Callers that want to handle the failure use connect().
    core::core(context &ctx) : core(ctx, connected_or_exit(ctx)) {}

    result<core> core::connect(context &ctx)
    {
        auto raw = connect_raw(ctx);
        if (!raw)
        {
            return tl::unexpected(std::move(raw.error()));
        }
        return core{ctx, *raw};
    }

    // Leaves the source without an impl. Its destructor allows for that, but the other methods use
    // m_impl unchecked and must not be called on it.
    core::core(core &&other) noexcept = default;

    // Takes ownership of raw. The address of ctx is kept for round_trip() and get_context(), so
    // the context must neither move nor die while they may be called.
    core::core(context &ctx, pw_core *raw) : m_context(&ctx), m_impl(std::make_unique<impl>())
    {
        m_impl->core = raw;
        // Set, like core above, before any callback is registered, because lost() uses both.
        m_impl->loop = ctx.get_loop();

        m_impl->errors.emplace(*this);
        // Captures the impl and not this, which would dangle once the core had been moved.
        m_impl->errors->on<core_event::error>(
            [impl = m_impl.get()](std::uint32_t id, int, int res, const std::string &message)
            {
                if (detail::ends_connection(id, res, message.c_str()))
                {
                    impl->lost();
                }
            });

        auto *as_proxy = reinterpret_cast<pw_proxy *>(raw);
        m_impl->events.version = PW_VERSION_PROXY_EVENTS;
        m_impl->events.removed = [](void *data) { static_cast<impl *>(data)->lost(); };
        m_impl->events.destroy = [](void *data) { static_cast<impl *>(data)->lost(); };
        m_impl->proxy_events.add(as_proxy, [&](spa_hook *hook)
                                 { pw_proxy_add_listener(as_proxy, hook, &m_impl->events, m_impl.get()); });
    }

    core::~core()
    {
        if (!m_impl)
        {
            return; // moved from
        }
        // Out before the disconnect, which removes and destroys the core proxy: that is no
        // loss to report, and no quit to leave behind for the next run of the loop.
        m_impl->proxy_events.destroy();
        m_impl->errors.reset();
        detail::forget_watches(m_impl->core);
        pw_core_disconnect(m_impl->core);
    }

    // Returns the sequence number that the matching done event will carry, or a negative code if
    // the request could not be sent.
    int core::sync(int seq)
    {
        return pw_core_sync(m_impl->core, PW_ID_CORE, seq);
    }

    // Turns a strategy chosen at run time into the matching template instantiation; a value
    // without a case does nothing.
    void core::update(update_strategy strategy)
    {
        switch (strategy)
        {
        case update_strategy::sync:
            update<update_strategy::sync>();
            break;
        case update_strategy::none:
            update<update_strategy::none>();
            break;
        }
    }

    // Blocks by running the loop until the daemon has answered a sync, and so has handled what was
    // sent before it. It returns without an answer when the connection is lost, so callers that
    // care check connected() afterwards.
    void core::round_trip()
    {
        if (m_impl->broken)
        {
            return;
        }

        bool done = false;
        const int pending = sync(0);
        if (pending < 0)
        {
            // The request could not even be sent: there is no connection to wait on.
            m_impl->broken = true;
            return;
        }

        auto *loop = m_context->get_loop();
        auto listener = listen<core_listener>();
        // Registering after the send loses nothing when this runs on the loop's thread, since the
        // done event is dispatched only once run() is entered. The captured done outlives the
        // listener, which is declared later and therefore destroyed first.
        listener.on<core_event::done>(
            [&done, pending, loop](std::uint32_t id, int seq)
            {
                // Other syncs on this core end in done events too. If pending is N, a done
                // carrying N-1 belongs to an earlier request and the wait goes on.
                if (id == PW_ID_CORE && seq == pending)
                {
                    done = true;
                    loop->quit();
                }
            });

        // A quit meant for another (nested or enclosing) wait also returns from run(), so
        // each wait loops on its own flag.
        while (!done && !m_impl->broken)
        {
            loop->run();
        }
    }

    // Tells what has been noticed so far: a loss shows up when the loop dispatches it or when
    // round_trip() fails to send. The flag is never set back.
    bool core::connected() const
    {
        return !m_impl->broken;
    }

    // On success the caller receives the raw proxy and becomes responsible for it.
    result<pw_proxy *> core::create_object(const std::string &factory_name, const properties &props,
                                           const std::string &type, std::uint32_t version) const
    {
        // libpipewire sets errno when it builds no proxy; a stale value must not pass for it.
        errno = 0;
        auto *raw = static_cast<pw_proxy *>(pw_core_create_object(
            m_impl->core, factory_name.c_str(), type.c_str(), version, &props.get()->dict, 8));
        if (!raw)
        {
            return tl::unexpected(error{0, errno ? -errno : -EIO, "could not create the object's proxy"});
        }
        return raw;
    }

    namespace
    {
        // The link's properties: the caller's, with the two ports taken from the ids.
        properties link_properties(std::uint32_t input_port, std::uint32_t output_port,
                                   const properties *extra)
        {
            properties props;
            if (extra)
            {
                for (const auto &[key, value] : *extra)
                {
                    props.set(key, value);
                }
            }
            // Set after the caller's entries so that the ids win: with input_port 42 and an extra
            // "link.input.port" of "5", the link gets "42".
            props.set("link.input.port", std::to_string(input_port));
            props.set("link.output.port", std::to_string(output_port));
            return props;
        }
    } // namespace

    template <>
    std::future<result<link>> core::create_simple<link>(std::uint32_t input_port, std::uint32_t output_port,
                                                        update_strategy strategy)
    {
        return create<link>("link-factory", link_properties(input_port, output_port, nullptr), link::type,
                            link::version, strategy);
    }

    template <>
    std::future<result<link>> core::create_simple<link>(std::uint32_t input_port, std::uint32_t output_port,
                                                        const properties &extra, update_strategy strategy)
    {
        return create<link>("link-factory", link_properties(input_port, output_port, &extra), link::type,
                            link::version, strategy);
    }

    template <>
    pending<link> core::create_simple<link>(std::uint32_t input_port, std::uint32_t output_port,
                                            std::function<void(result<link>)> callback)
    {
        return create<link>("link-factory", link_properties(input_port, output_port, nullptr), link::type,
                            link::version, std::move(callback));
    }

    template <>
    pending<link> core::create_simple<link>(std::uint32_t input_port, std::uint32_t output_port,
                                            const properties &extra,
                                            std::function<void(result<link>)> callback)
    {
        return create<link>("link-factory", link_properties(input_port, output_port, &extra), link::type,
                            link::version, std::move(callback));
    }

    // Sends a sync and returns at once. The answer state owns the waiter, and the waiter points
    // back only weakly, so the two do not keep each other alive.
    pending<void> core::sync(std::function<void(result<void>)> callback)
    {
        struct waiter
        {
            listener core_registration;
            pw_core_events core_events{};
            listener proxy_registration;
            pw_proxy_events proxy_events{};
            detail::connection_watch connection;
            int seq = 0;
            std::weak_ptr<detail::answer_state<void>> owner;

            // Unhooks all three sources before settling, so a done followed by a loss cannot
            // answer twice. With the answer state already gone there is nobody to tell, and the
            // answer is dropped.
            void finish(result<void> answer)
            {
                core_registration.destroy();
                proxy_registration.destroy();
                connection.stop();
                if (auto owned = owner.lock())
                {
                    detail::answer_state<void>::settle(owned, std::move(answer));
                }
            }
            void lost() { finish(tl::unexpected(error{0, -EPIPE, "the connection to the daemon broke"})); }
        };

        // Called on the spot, so that the early failures and the normal path all come out as one
        // pending, to which the callback is attached in a single place below.
        auto answer = [&]() -> pending<void>
        {
            if (m_impl->broken)
            {
                return pending<void>{
                    result<void>{tl::unexpected(error{0, -EPIPE, "the connection to the daemon broke"})}};
            }
            auto [answer, owned] = detail::make_pending<void>();
            auto w = std::make_shared<waiter>();
            w->owner = owned;
            auto *raw = m_impl->core;
            auto *as_proxy = reinterpret_cast<pw_proxy *>(raw);
            w->core_events.version = PW_VERSION_CORE_EVENTS;
            w->core_events.done = [](void *data, std::uint32_t id, int seq)
            {
                auto *self = static_cast<waiter *>(data);
                if (id == PW_ID_CORE && seq == self->seq)
                {
                    self->finish({});
                }
            };
            w->core_registration.add(as_proxy, [&](spa_hook *hook)
                                     { pw_core_add_listener(raw, hook, &w->core_events, w.get()); });
            w->proxy_events.version = PW_VERSION_PROXY_EVENTS;
            w->proxy_events.removed = [](void *data) { static_cast<waiter *>(data)->lost(); };
            // Does not go through finish(): the callback is dropped uncalled, and the error is
            // stored only if no answer is there or has been taken.
            w->proxy_events.destroy = [](void *data)
            {
                auto *self = static_cast<waiter *>(data);
                if (auto owned = self->owner.lock())
                {
                    owned->callback = nullptr;
                    if (!owned->taken && !owned->value)
                    {
                        owned->value.emplace(tl::unexpected(error{0, -EPIPE, "the core was destroyed"}));
                    }
                }
            };
            w->proxy_registration.add(as_proxy, [&](spa_hook *hook)
                                      { pw_proxy_add_listener(as_proxy, hook, &w->proxy_events, w.get()); });
            // Needed besides the proxy events, because a daemon that goes away removes no proxy
            // and would leave the request waiting.
            w->connection.watch(
                raw, [](void *data) { static_cast<waiter *>(data)->lost(); }, w.get());
            const int sent = sync(0);
            if (sent < 0)
            {
                return pending<void>{
                    result<void>{tl::unexpected(error{0, sent, "the sync could not be sent"})}};
            }
            // Until here seq is 0, so the loop must not dispatch the done event before this line;
            // calling from the loop's thread ensures that.
            w->seq = sent;
            // The callbacks hold only a raw pointer to the waiter; from here on the answer state
            // keeps it alive.
            owned->waiter = std::move(w);
            // A structured binding is not moved from implicitly on return, hence the explicit
            // move.
            return std::move(answer);
        }();
        if (callback)
        {
            answer.then(std::move(callback));
        }
        return answer;
    }

    pw_core *core::get() const
    {
        return m_impl->core;
    }

    context *core::get_context()
    {
        return m_context;
    }
} // namespace pipewire
