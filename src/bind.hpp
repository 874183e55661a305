#pragma once

// The binding shared by the bound kinds, the parameter collection shared by nodes, ports and
// devices and the checked requests (set_param); the live listeners are in
// object_listener_impl.hpp. A kind's traits give only what differs between kinds:
//   using object = node;  using c_events = pw_node_events;
//   static void add_listener(pw_node *, spa_hook *, const pw_node_events *, void *data);
//   static node_info convert(const pw_node_info &);      (kinds bound with first_info)
//   static void enum_params(pw_node *, std::uint32_t id); (kinds with parameters)

#include <tolvane/error.hpp>
#include <tolvane/listener.hpp>
#include <tolvane/param_info.hpp>
#include <tolvane/pending.hpp>
#include <tolvane/proxy.hpp>
#include <tolvane/spa/dict.hpp>
#include <tolvane/spa/pod.hpp>

#include "connection.hpp"

#include <cerrno>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pipewire/proxy.h>
#include <spa/param/param.h>
#include <spa/utils/hook.h>
#include <spa/utils/list.h>
#include <spa/utils/result.h>

struct spa_hook;
struct spa_pod;

namespace pipewire::detail
{
    inline spa::dict convert_props(const spa_dict *props)
    {
        return props ? spa::dict{props} : spa::dict{};
    }

    // A bare hook of this library's on a proxy, which may be taken out any number of times:
    // spa_hook_remove leaves a hook as it was, so a second removal would unlink it again.
    // Cleared once out, also when libpipewire takes it out itself (spa_hook_list_clean).
    struct owned_hook
    {
        spa_hook hook{};

        owned_hook() = default;
        owned_hook(const owned_hook &) = delete;
        owned_hook &operator=(const owned_hook &) = delete;
        ~owned_hook() { remove(); }

        // Call once the hook is added: adding clears it, the removal callback included.
        void added()
        {
            hook.removed = [](spa_hook *removed) { spa_zero(*removed); };
        }
        void remove()
        {
            if (spa_list_is_initialized(&hook.link))
            {
                spa_hook_remove(&hook);
            }
            spa_zero(hook);
        }
    };

    // Every typed libpipewire object of the client side is a proxy.
    template <typename Raw> pw_proxy *as_proxy(Raw *raw)
    {
        return reinterpret_cast<pw_proxy *>(raw);
    }

    // What a binding receives from the object's own events until its result is read. The
    // record's address is the data pointer of its callbacks.
    template <typename Traits> struct binding
    {
        listener registration;
        typename Traits::c_events events{};
        typename Traits::received received{};
    };

    // Binds a fresh proxy as a Traits::object: the proxy's confirmation, and what
    // Traits::listen collects from the object's events, make the object when the deferred
    // result is read. Besides the kind's traits, Traits gives:
    //   using received = ...;  static void listen(c_events &);
    //   static result<object> make(proxy &&, received &&);
    template <typename Traits>
    std::future<result<typename Traits::object>> bind(typename Traits::object::raw_type *raw,
                                                      pw_core *through = nullptr)
    {
        using object = typename Traits::object;

        auto confirmed = proxy::bind(as_proxy(raw), through);
        if (!raw)
        {
            return std::async(std::launch::deferred,
                              [confirmed = std::move(confirmed)]() mutable -> result<object>
                              { return tl::unexpected(confirmed.get().error()); });
        }

        auto s = std::make_shared<binding<Traits>>();
        Traits::listen(s->events);
        s->registration.add(as_proxy(raw),
                            [&](spa_hook *hook) { Traits::add_listener(raw, hook, &s->events, s.get()); });

        return std::async(std::launch::deferred,
                          [s, confirmed = std::move(confirmed)]() mutable -> result<object>
                          {
                              // Nothing is dispatched while this runs, so leaving first misses
                              // nothing; what arrives later is not the binding's business.
                              s->registration.destroy();
                              auto bound = confirmed.get();
                              if (!bound)
                              {
                                  return tl::unexpected(bound.error());
                              }
                              return Traits::make(std::move(*bound), std::move(s->received));
                          });
    }

    // The traits of a bare proxy: no events of its own, and the proxy is the object.
    struct bare_proxy
    {
        using object = proxy;
        using c_events = pw_proxy_events;
        struct received
        {
        };
        static void listen(c_events &) {}
        static void add_listener(pw_proxy *, spa_hook *, const c_events *, void *) {}
        static result<proxy> make(proxy &&bound, received &&) { return std::move(bound); }
    };

    template <typename Traits> constexpr bool has_events()
    {
        return !std::is_same_v<Traits, bare_proxy>;
    }

    // Waits on a fresh proxy for the whole answer: a sync on the proxy follows the request,
    // and its done comes after everything the daemon sent for the request (the bound event,
    // the first description). The answer is then made from what was received, as the future
    // form makes it when read. An error before the bound event, or the loss of the proxy
    // (removed: the connection broke, or the object went), is the answer instead.
    template <typename Traits> struct waiter
    {
        using object = typename Traits::object;

        binding<Traits> kind;
        listener proxy_registration;
        pw_proxy_events proxy_events{};
        connection_watch connection;
        pw_core *through = nullptr;
        // Owned until the answer is made; null once handed on or destroyed by libpipewire.
        pw_proxy *raw = nullptr;
        int sync = -1;
        bool bound = false;
        std::weak_ptr<answer_state<object>> owner;

        waiter() = default;
        waiter(const waiter &) = delete;
        waiter &operator=(const waiter &) = delete;

        ~waiter()
        {
            kind.registration.destroy();
            proxy_registration.destroy();
            connection.stop();
            if (raw)
            {
                pw_proxy_destroy(raw);
            }
        }

        void finish(result<object> answer)
        {
            if (auto state = owner.lock())
            {
                answer_state<object>::settle(state, std::move(answer));
            }
        }

        void fail(int res, const char *message) { finish(tl::unexpected(error{0, res, message})); }

        void done()
        {
            kind.registration.destroy();
            proxy_registration.destroy();
            connection.stop();
            if (!bound)
            {
                fail(-EPIPE, "the daemon answered without binding the object");
                return;
            }
            proxy made{std::exchange(raw, nullptr), through};
            finish(Traits::make(std::move(made), std::move(kind.received)));
        }
    };

    inline constexpr const char *connection_lost =
        "the connection to the daemon broke before the answer came";

    // A request answered at once, without waiting: it could not be sent, or no answer can come.
    template <typename T> pending<T> answered_now(int res, const char *why)
    {
        return pending<T>{result<T>{tl::unexpected(error{0, res, why})}};
    }

    // Watches the connection of through for a waiter whose finish(result<void>) takes its loss.
    template <typename State> bool watch_for(State &self, pw_core *through)
    {
        return self.connection.watch(
            through,
            [](void *data) {
                static_cast<State *>(data)->finish(tl::unexpected(error{0, -EPIPE, connection_lost}));
            },
            &self);
    }

    // A waiter's proxy destroyed with its core: no callback runs while the program tears down,
    // and an answer not yet given becomes the error.
    template <typename T> void torn_down(const std::weak_ptr<answer_state<T>> &owner, const char *why)
    {
        if (auto state = owner.lock())
        {
            state->callback = nullptr;
            if (!state->taken && !state->value)
            {
                state->value.emplace(tl::unexpected(error{0, -EPIPE, why}));
            }
        }
    }

    template <typename Traits>
    pending<typename Traits::object> bind_later(typename Traits::object::raw_type *raw, pw_core *through)
    {
        using object = typename Traits::object;
        using self_type = waiter<Traits>;
        if (!raw)
        {
            return answered_now<object>(-EINVAL, "no proxy to bind");
        }

        auto [answer, state] = make_pending<object>();
        auto w = std::make_shared<self_type>();
        w->raw = as_proxy(raw);
        w->through = through;
        w->owner = state;
        if constexpr (has_events<Traits>())
        {
            Traits::listen(w->kind.events);
            w->kind.registration.add(as_proxy(raw), [&](spa_hook *hook)
                                     { Traits::add_listener(raw, hook, &w->kind.events, &w->kind); });
        }
        w->proxy_events.version = PW_VERSION_PROXY_EVENTS;
        w->proxy_events.bound = [](void *data, std::uint32_t)
        { static_cast<self_type *>(data)->bound = true; };
        w->proxy_events.error = [](void *data, int, int res, const char *message)
        {
            auto *self = static_cast<self_type *>(data);
            // As in the future form, the first answer counts: an error after the bound event is
            // about the object, which its owner hears through its listeners.
            if (!self->bound)
            {
                self->finish(
                    tl::unexpected(error{0, res, message ? message : "the daemon refused the request"}));
            }
        };
        w->proxy_events.done = [](void *data, int seq)
        {
            auto *self = static_cast<self_type *>(data);
            if (SPA_RESULT_ASYNC_SEQ(seq) == self->sync)
            {
                self->done();
            }
        };
        w->proxy_events.removed = [](void *data)
        {
            static_cast<self_type *>(data)->fail(
                -EPIPE, "the object or the connection went away before the answer came");
        };
        w->proxy_events.destroy = [](void *data)
        {
            // Its core is being destroyed: no callback runs while the program tears down.
            auto *self = static_cast<self_type *>(data);
            self->raw = nullptr;
            torn_down(self->owner, "the proxy was destroyed before its answer came");
        };
        w->proxy_registration.add(as_proxy(raw), [&](spa_hook *hook)
                                  { pw_proxy_add_listener(as_proxy(raw), hook, &w->proxy_events, w.get()); });
        if (!w->connection.watch(
                through, [](void *data) { static_cast<self_type *>(data)->fail(-EPIPE, connection_lost); },
                w.get()))
        {
            return answered_now<object>(-EPIPE, connection_lost);
        }
        const int synced = pw_proxy_sync(as_proxy(raw), 0);
        if (synced < 0)
        {
            return answered_now<object>(synced, "the request could not be sent");
        }
        w->sync = SPA_RESULT_ASYNC_SEQ(synced);
        state->waiter = std::move(w);
        return std::move(answer);
    }

    template <typename> struct info_argument;
    template <typename Info> struct info_argument<void (*)(void *, const Info *)>
    {
        using type = Info;
    };

    // The kinds whose object is made from their description, the info event: the description
    // as it stands when the result is read. Kind gives, besides convert:
    //   static c_info *merge(c_info *, const c_info *update);  static void free(c_info *);
    template <typename Kind> struct first_info : Kind
    {
        using c_info = typename info_argument<decltype(Kind::c_events::info)>::type;
        using info_type = decltype(Kind::convert(std::declval<const c_info &>()));
        struct free_info
        {
            void operator()(c_info *info) const { Kind::free(info); }
        };
        using received = std::unique_ptr<c_info, free_info>;

        static void listen(typename Kind::c_events &events)
        {
            events.version = 0;
            events.info = [](void *data, const c_info *info)
            {
                auto *self = static_cast<binding<first_info> *>(data);
                if (!info)
                {
                    return;
                }
                // Until the result is read every update is merged in, as libpipewire merges
                // them: a field a description leaves out stays as it was, and the mask gathers
                // what changed. A listener made from the object then misses no change that came
                // in between.
                self->received.reset(Kind::merge(self->received.release(), info));
            };
        }

        static result<typename Kind::object> make(proxy &&bound, received &&info)
        {
            if (!info)
            {
                return tl::unexpected(error{0, -EPIPE, "the daemon sent no description of the object"});
            }
            return typename Kind::object{std::move(bound), Kind::convert(*info)};
        }
    };

    // Asks for the first value of each listed parameter; the deferred result holds what has
    // arrived when it is read, keyed by parameter id. A null object yields an empty map.
    template <typename Kind>
    std::future<std::map<std::uint32_t, spa::pod>> collect_params(typename Kind::object::raw_type *raw,
                                                                  const std::vector<param_info> &params)
    {
        struct collection
        {
            listener registration;
            typename Kind::c_events events{};
            std::map<std::uint32_t, spa::pod> collected;
        };

        auto s = std::make_shared<collection>();
        if (raw)
        {
            s->events.version = 0;
            s->events.param =
                [](void *data, int, std::uint32_t id, std::uint32_t, std::uint32_t, const spa_pod *param)
            {
                if (param)
                {
                    static_cast<collection *>(data)->collected.try_emplace(id, param);
                }
            };
            s->registration.add(as_proxy(raw),
                                [&](spa_hook *hook) { Kind::add_listener(raw, hook, &s->events, s.get()); });
            for (const auto &param : params)
            {
                Kind::enum_params(raw, param.id);
            }
        }

        return std::async(std::launch::deferred,
                          [s]()
                          {
                              s->registration.destroy();
                              return std::move(s->collected);
                          });
    }

    // The daemon's answer to a request that it answers only when it refuses it (set_param):
    // sent is what the request's call returned. A sync on the proxy follows the request, and
    // the deferred result is an error when the daemon reported one for the request before the
    // sync's done, success when the done came without one, and -EPIPE when the done has not
    // been dispatched when it is read (no round trip ran, or the connection broke).
    inline std::future<result<void>> answer_of(pw_proxy *raw, int sent)
    {
        struct state
        {
            listener registration;
            pw_proxy_events events{};
            int request = 0;
            int sync = 0;
            bool done = false;
            std::optional<error> failure;
        };

        if (sent < 0)
        {
            std::promise<result<void>> promise;
            promise.set_value(tl::unexpected(error{0, sent, "the request could not be sent"}));
            return promise.get_future();
        }
        auto s = std::make_shared<state>();
        // The daemon reports the sequence number of the message it refused, which the call
        // returned as an asynchronous result.
        s->request = SPA_RESULT_ASYNC_SEQ(sent);
        s->events.version = PW_VERSION_PROXY_EVENTS;
        s->events.error = [](void *data, int seq, int res, const char *message)
        {
            auto *self = static_cast<state *>(data);
            if (!self->done && !self->failure && SPA_RESULT_ASYNC_SEQ(seq) == self->request)
            {
                self->failure.emplace(seq, res, message);
            }
        };
        s->events.done = [](void *data, int seq)
        {
            auto *self = static_cast<state *>(data);
            if (SPA_RESULT_ASYNC_SEQ(seq) == self->sync)
            {
                self->done = true;
            }
        };
        s->registration.add(raw,
                            [&](spa_hook *hook) { pw_proxy_add_listener(raw, hook, &s->events, s.get()); });
        const int synced = pw_proxy_sync(raw, 0);
        // A sync that could not be sent is never done: the result then says so.
        s->sync = synced < 0 ? -1 : SPA_RESULT_ASYNC_SEQ(synced);

        return std::async(std::launch::deferred,
                          [s]() -> result<void>
                          {
                              s->registration.destroy();
                              if (s->failure)
                              {
                                  return tl::unexpected(std::move(*s->failure));
                              }
                              if (!s->done)
                              {
                                  return tl::unexpected(error{0, -EPIPE, read_too_early});
                              }
                              return {};
                          });
    }

    // As answer_of, with the answer handed over when it arrives: success on the sync's done,
    // the daemon's error for the request before it, -EPIPE when the proxy is lost first.
    inline pending<void> answer_later(pw_proxy *raw, int sent, pw_core *through)
    {
        struct state
        {
            listener registration;
            pw_proxy_events events{};
            connection_watch connection;
            int request = 0;
            int sync = 0;
            std::weak_ptr<answer_state<void>> owner;

            void finish(result<void> answer)
            {
                registration.destroy();
                connection.stop();
                if (auto owned = owner.lock())
                {
                    answer_state<void>::settle(owned, std::move(answer));
                }
            }
        };

        if (sent < 0)
        {
            return answered_now<void>(sent, "the request could not be sent");
        }
        auto [answer, owned] = make_pending<void>();
        auto s = std::make_shared<state>();
        s->owner = owned;
        s->request = SPA_RESULT_ASYNC_SEQ(sent);
        s->events.version = PW_VERSION_PROXY_EVENTS;
        s->events.error = [](void *data, int seq, int res, const char *message)
        {
            auto *self = static_cast<state *>(data);
            if (SPA_RESULT_ASYNC_SEQ(seq) == self->request)
            {
                self->finish(
                    tl::unexpected(error{seq, res, message ? message : "the daemon refused the request"}));
            }
        };
        s->events.done = [](void *data, int seq)
        {
            auto *self = static_cast<state *>(data);
            if (SPA_RESULT_ASYNC_SEQ(seq) == self->sync)
            {
                self->finish({});
            }
        };
        s->events.removed = [](void *data)
        {
            static_cast<state *>(data)->finish(tl::unexpected(
                error{0, -EPIPE, "the object or the connection went away before the answer came"}));
        };
        s->events.destroy = [](void *data)
        { torn_down(static_cast<state *>(data)->owner, "the proxy was destroyed before its answer came"); };
        s->registration.add(raw,
                            [&](spa_hook *hook) { pw_proxy_add_listener(raw, hook, &s->events, s.get()); });
        if (!watch_for(*s, through))
        {
            return answered_now<void>(-EPIPE, connection_lost);
        }
        const int synced = pw_proxy_sync(raw, 0);
        if (synced < 0)
        {
            return answered_now<void>(synced, "the request could not be sent");
        }
        s->sync = SPA_RESULT_ASYNC_SEQ(synced);
        owned->waiter = std::move(s);
        return std::move(answer);
    }

    // A request that was not sent, as a result that says why.
    inline std::future<result<void>> refused(int res, const char *why)
    {
        std::promise<result<void>> promise;
        promise.set_value(tl::unexpected(error{0, res, why}));
        return promise.get_future();
    }
} // namespace pipewire::detail

namespace pipewire::detail
{
    // Reads a fresh proxy's first description in place and lets the proxy go. Kind gives,
    // besides add_listener: static Kind::object::info_view view(const c_info &).
    //
    // Nothing else is asked of the daemon: it sends an object's description right after
    // binding it, so the description, or its error for the bind (the object went), or the
    // loss of the connection, always comes; the proxy is destroyed there, inside its own
    // event, which libpipewire allows (it holds the proxy until its dispatch ends).
    template <typename Kind>
    pending<void> describe(typename Kind::object::raw_type *raw, pw_core *through,
                           std::function<void(const typename Kind::object::info_view &)> read)
    {
        using view_type = typename Kind::object::info_view;
        using c_info = typename info_argument<decltype(Kind::c_events::info)>::type;

        // Hooks of its own rather than listener records: one allocation for the whole request.
        struct state
        {
            owned_hook object_hook;
            owned_hook proxy_hook;
            connection_watch connection;
            // Owned until the description or the answer comes; null after.
            pw_proxy *raw = nullptr;
            std::function<void(const view_type &)> read;
            std::weak_ptr<answer_state<void>> owner;

            state() = default;
            state(const state &) = delete;
            state &operator=(const state &) = delete;
            ~state() { release(); }

            void unhook()
            {
                object_hook.remove();
                proxy_hook.remove();
                connection.stop();
            }
            void release()
            {
                if (raw)
                {
                    unhook();
                    pw_proxy_destroy(std::exchange(raw, nullptr));
                }
            }
            void finish(result<void> answer)
            {
                release();
                if (auto owned = owner.lock())
                {
                    answer_state<void>::settle(owned, std::move(answer));
                }
            }
        };

        if (!raw)
        {
            return answered_now<void>(-EINVAL, "no proxy to describe");
        }
        auto [answer, owned] = make_pending<void>();
        auto s = std::make_shared<state>();
        s->raw = as_proxy(raw);
        s->read = std::move(read);
        s->owner = owned;

        // The tables depend on the types alone; libpipewire only reads them.
        static const typename Kind::c_events events = []
        {
            typename Kind::c_events events{};
            events.version = Kind::events_version;
            events.info = [](void *data, const c_info *info)
            {
                auto *self = static_cast<state *>(data);
                const auto owner = self->owner.lock();
                if (!info || !owner)
                {
                    return;
                }
                // The record lives through the reader, which may drop the pending (cancelling
                // only what is left: the answer) or destroy anything else.
                const auto keep = owner->waiter;
                auto reader = std::move(self->read);
                // Out of the list before the reader runs: whatever it does, no second description
                // reaches it.
                self->unhook();
                if (reader)
                {
                    reader(Kind::view(*info));
                }
                self->finish({});
            };
            return events;
        }();
        static const pw_proxy_events proxy_events = []
        {
            pw_proxy_events proxy_events{};
            proxy_events.version = PW_VERSION_PROXY_EVENTS;
            proxy_events.error = [](void *data, int, int res, const char *message)
            {
                static_cast<state *>(data)->finish(tl::unexpected(
                    error{0, res, message ? message : "the daemon refused to bind the object"}));
            };
            proxy_events.removed = [](void *data)
            {
                static_cast<state *>(data)->finish(tl::unexpected(
                    error{0, -EPIPE, "the object or the connection went away before its description came"}));
            };
            proxy_events.destroy = [](void *data)
            {
                // Its core is being destroyed: no callback runs while the program tears down.
                auto *self = static_cast<state *>(data);
                self->unhook();
                self->raw = nullptr;
                self->read = nullptr;
                torn_down(self->owner, "the proxy was destroyed before its description came");
            };
            return proxy_events;
        }();
        Kind::add_listener(raw, &s->object_hook.hook, &events, s.get());
        s->object_hook.added();
        pw_proxy_add_listener(s->raw, &s->proxy_hook.hook, &proxy_events, s.get());
        s->proxy_hook.added();
        if (!watch_for(*s, through))
        {
            return answered_now<void>(-EPIPE, connection_lost);
        }
        owned->waiter = std::move(s);
        return std::move(answer);
    }
} // namespace pipewire::detail
