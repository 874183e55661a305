#pragma once

// The code of object_listener, shared by every bound kind. A kind's source specialises
// detail::c_kind for its public events struct with the C side of its events:
//   using object = node;  using c_events = pw_node_events;
//   static constexpr std::uint32_t events_version = PW_VERSION_NODE_EVENTS;
//   static void add_listener(pw_node *, spa_hook *, const pw_node_events *, void *data);
//   static node_info convert(const pw_node_info &);
//   static node_info_view view(const pw_node_info &);       (kinds with a described event)
// and, where its events are more than an info and a param event forwarded to their slots:
//   template <typename Self> static void fill(c_events &);  (Self: the live_events record)
//   struct listener_extra { ... };                          (kept with the slots)
// then instantiates object_listener once. The kind's own slots come from the events struct:
// info always, param when its enumeration has one, error and removed from the proxy.

#include <tolvane/error.hpp>
#include <tolvane/listener.hpp>
#include <tolvane/object_listener.hpp>
#include <tolvane/spa/pod.hpp>

#include "bind.hpp"

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include <pipewire/proxy.h>
#include <spa/utils/hook.h>
#include <spa/utils/list.h>

struct spa_pod;

namespace pipewire::detail
{
    // The C side of the kind whose public events struct is Events; each kind's source
    // specialises it.
    template <typename Events> struct c_kind;

    template <typename C, typename = void> struct listener_extra_of
    {
        struct type
        {
        };
    };
    template <typename C> struct listener_extra_of<C, std::void_t<typename C::listener_extra>>
    {
        using type = typename C::listener_extra;
    };

    // What a bound kind's listener keeps: its slots and a second registration on the proxy's
    // own events (error, removed). libpipewire keeps the two in separate lists, so the proxy's
    // events reach the slots only while the listener's own registration (object_hook, the hook
    // listener::add gave) still holds: ending the listener's registration silences both. The
    // events tables depend on the types alone, so every listener of a kind shares them: a
    // listener is kept for each object followed.
    template <typename Kind, typename Handler> struct live_events
    {
        Handler handler;
        // The second registration, on the proxy's own events: it hears the proxy's destruction
        // itself and leaves the list then, so it needs no listener of its own (whose second
        // hook would watch for that).
        owned_hook proxy_hook;
        spa_hook *object_hook = nullptr;
        typename listener_extra_of<Kind>::type extra;
        // Expires with the record; made only for a listener that takes a description both
        // read in place and converted.
        std::shared_ptr<const bool> alive;

        [[nodiscard]] bool live() const
        {
            return object_hook != nullptr && spa_list_is_initialized(&object_hook->link);
        }
    };

    template <typename E, typename = void> struct has_described_event : std::false_type
    {
    };
    template <typename E> struct has_described_event<E, std::void_t<decltype(E::described)>> : std::true_type
    {
    };

    // Forwards an info event: read in place to the described slot, converted to the info slot,
    // each only when it has a callback. A callback may destroy the listener, so when both have
    // one the second fires only while the listener lives (its token, made on first need).
    template <auto E, typename Kind, typename Self, typename Info>
    void forward_info(void *data, const Info *info)
    {
        if (!info)
        {
            return;
        }
        auto *self = static_cast<Self *>(data);
        using event = decltype(E);
        if constexpr (has_described_event<event>::value)
        {
            auto &described = self->handler.template at<event::described>();
            if (described)
            {
                if (!self->handler.template at<E>())
                {
                    described.fire(Kind::view(*info));
                    return;
                }
                if (!self->alive)
                {
                    self->alive = std::make_shared<const bool>(true);
                }
                const std::weak_ptr<const bool> alive = self->alive;
                described.fire(Kind::view(*info));
                if (alive.expired())
                {
                    return;
                }
            }
        }
        auto &slot = self->handler.template at<E>();
        if (slot)
        {
            slot.fire(Kind::convert(*info));
        }
    }

    // Forwards a param event. The handle views libpipewire's message, which lives only as long
    // as the event; nothing is copied unless the callback copies it.
    template <auto E, typename Self>
    void forward_param(void *data, int seq, std::uint32_t id, std::uint32_t index, std::uint32_t next,
                       const spa_pod *param)
    {
        auto &slot = static_cast<Self *>(data)->handler.template at<E>();
        if (param && slot)
        {
            slot.fire(seq, id, index, next, spa::pod{const_cast<spa_pod *>(param)});
        }
    }

    template <typename E, typename = void> struct has_param_event : std::false_type
    {
    };
    template <typename E> struct has_param_event<E, std::void_t<decltype(E::param)>> : std::true_type
    {
    };

    template <typename Kind, typename Self, typename = void> struct fills_itself : std::false_type
    {
    };
    template <typename Kind, typename Self>
    struct fills_itself<
        Kind, Self,
        std::void_t<decltype(Kind::template fill<Self>(std::declval<typename Kind::c_events &>()))>>
        : std::true_type
    {
    };

    // Fills a kind's events table: the kind's own fill, or its info event (and its param event,
    // when its slots have one) forwarded to the slots of the same name.
    template <typename Events, typename Kind, typename Self> void fill_events(typename Kind::c_events &events)
    {
        using event = typename Events::event_type;
        if constexpr (fills_itself<Kind, Self>::value)
        {
            Kind::template fill<Self>(events);
        }
        else
        {
            using c_info = typename info_argument<decltype(Kind::c_events::info)>::type;
            events.version = Kind::events_version;
            events.info = forward_info<event::info, Kind, Self, c_info>;
            if constexpr (has_param_event<event>::value)
            {
                events.param = forward_param<event::param, Self>;
            }
        }
    }

    // The kind's events table of a live listener, filled once; libpipewire only reads it.
    template <typename Events, typename Kind, typename Handler> const typename Kind::c_events &events_table()
    {
        static const typename Kind::c_events table = []
        {
            typename Kind::c_events events{};
            fill_events<Events, Kind, live_events<Kind, Handler>>(events);
            return events;
        }();
        return table;
    }

    // The proxy's events table of a live listener: its error and removed events, delivered to
    // the slots of the same name (Events is the kind's public events struct).
    template <typename Events, typename Kind, typename Handler> const pw_proxy_events &proxy_events_table()
    {
        using self_type = live_events<Kind, Handler>;
        using event = typename Events::event_type;
        static const pw_proxy_events table = []
        {
            pw_proxy_events events{};
            events.version = PW_VERSION_PROXY_EVENTS;
            events.error = [](void *data, int seq, int res, const char *message)
            {
                auto *s = static_cast<self_type *>(data);
                auto &slot = s->handler.template at<event::error>();
                if (s->live() && slot)
                {
                    slot.fire(error{seq, res, message});
                }
            };
            events.removed = [](void *data)
            {
                auto *s = static_cast<self_type *>(data);
                if (s->live())
                {
                    s->handler.template at<event::removed>().fire();
                }
            };
            // The hook must be out before libpipewire frees the proxy.
            events.destroy = [](void *data) { static_cast<self_type *>(data)->proxy_hook.remove(); };
            return events;
        }();
        return table;
    }

    // Registers a live listener on a bound object: owner's own registration for the kind's
    // events, and self's second one for the proxy's error and removed events. A null object
    // (gone already) registers nothing: the listener then receives nothing.
    template <typename Events, typename Kind, typename Handler>
    void listen_live(listener &owner, live_events<Kind, Handler> &self, typename Kind::object::raw_type *raw)
    {
        if (!raw)
        {
            return;
        }
        auto *as = as_proxy(raw);
        const auto &events = events_table<Events, Kind, Handler>();
        owner.add(as, [&](spa_hook *hook) { Kind::add_listener(raw, hook, &events, &self); });
        self.object_hook = owner.get();

        pw_proxy_add_listener(as, &self.proxy_hook.hook, &proxy_events_table<Events, Kind, Handler>(), &self);
        self.proxy_hook.added();
    }
} // namespace pipewire::detail

namespace pipewire
{
    template <typename Kind>
    struct object_listener<Kind>::impl
        : detail::live_events<detail::c_kind<Kind>, typename object_listener<Kind>::handler_type>
    {
    };

    template <typename Kind> typename object_listener<Kind>::handler_type &object_listener<Kind>::handler()
    {
        return m_impl->handler;
    }

    template <typename Kind>
    object_listener<Kind>::object_listener(const object_type &object) : m_impl(std::make_unique<impl>())
    {
        detail::listen_live<Kind>(*this, *m_impl, object.removed() ? nullptr : object.get());
    }

    template <typename Kind>
    object_listener<Kind>::object_listener(object_listener &&other) noexcept = default;

    // The hooks go first, then the slots: no event can reach a freed slot.
    template <typename Kind> object_listener<Kind>::~object_listener()
    {
        destroy();
        m_impl.reset();
    }
} // namespace pipewire
