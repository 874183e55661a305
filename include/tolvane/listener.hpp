#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "export.hpp"

struct spa_hook;
struct pw_proxy;

namespace pipewire
{
    template <auto Id, typename Signature> class event;

    /// One typed callback slot, addressed by the enumerator Id of its source's events.
    ///
    /// Every event of this library is heard through such a slot, set with `on<E>(callback)`
    /// on a listener (listen<L>() on a core, a registry or a bound object, and on a stream, a
    /// metadata object or a graph) or on an object that owns its events (stream::on,
    /// metadata::on, graph::on). The same rules hold for every one of them:
    /// - on<E>() replaces the slot's earlier callback; an empty function empties the slot.
    /// - on<E>() is allowed inside any callback, the slot's own included: the running call
    ///   finishes on the function it started with, and the next event reaches the new one.
    /// - A callback may destroy the listener that holds its slot; whether it may destroy the
    ///   source as well each source says (a bound object and a graph: yes; a stream or a
    ///   metadata object: no).
    /// - Callbacks run on the thread that runs the loop; on<E>(), listen<L>() and a listener's
    ///   destruction belong on that thread too.
    /// - A listener is registered for as long as it lives (or until its source goes); several
    ///   listeners on one source each hear every event, independently. On a source that owns
    ///   its events, its own slots hear each event first, then the listeners in the order they
    ///   were made; a listener made during a callback hears from the next event on.
    template <auto Id, typename... Args> class event<Id, void(Args...)>
    {
      public:
        /// The callback the slot holds.
        using callback_type = std::function<void(Args...)>;
        /// The enumerator that addresses the slot.
        static constexpr auto id = Id;

      private:
        /// Shared with a running call, so that set() never destroys a function that is running.
        std::shared_ptr<const callback_type> m_callback;

      public:
        /// Replaces the stored callback; an empty function empties the slot.
        void set(callback_type &&callback)
        {
            m_callback = callback ? std::make_shared<const callback_type>(std::move(callback)) : nullptr;
        }

        /// Calls the callback once if one is set. The arguments are converted to the slot's
        /// parameter types only then, so an empty slot costs no conversion.
        template <typename... T> void fire(T &&...args) const
        {
            if (m_callback)
            {
                // The slot itself may be gone when the call returns: only the local is used.
                const auto running = m_callback;
                (*running)(std::forward<T>(args)...);
            }
        }

        /// True while a callback is set.
        [[nodiscard]] explicit operator bool() const { return static_cast<bool>(m_callback); }
    };

    /// A fixed set of slots, each found at compile time by its enumerator; each slot follows
    /// the rules of event.
    template <typename... Events> class event_handler
    {
        std::tuple<Events...> m_events;

      public:
        /// The index of the first slot, from I on, whose enumerator is E.
        template <auto E, std::size_t I> static constexpr std::size_t index_of()
        {
            static_assert(I < sizeof...(Events), "no slot handles this event");
            if constexpr (std::tuple_element_t<I, std::tuple<Events...>>::id == E)
            {
                return I;
            }
            else
            {
                return index_of<E, I + 1>();
            }
        }

        /// The type of the slot of enumerator E.
        template <auto E> using slot_type = std::tuple_element_t<index_of<E, 0>(), std::tuple<Events...>>;

        /// The slot of enumerator E (the first one from index I on).
        template <auto E, std::size_t I = 0> constexpr auto &at()
        {
            return std::get<index_of<E, I>()>(m_events);
        }

        /// As above, read-only.
        template <auto E, std::size_t I = 0> constexpr const auto &at() const
        {
            return std::get<index_of<E, I>()>(m_events);
        }
    };

    /// The slots of an object that owns its events (a stream, a metadata object, a graph): its
    /// own, and those of each event_listener made on it, all of one Handler type (an
    /// event_handler). Shared by the object and its listeners, so that either may go first;
    /// the rules are those of event. Loop thread only.
    template <typename Handler> class event_hub
    {
        Handler m_own;
        /// The listeners' slots in the order they were made; null for one that went while an
        /// event was being delivered (the list is compacted once no delivery runs).
        std::vector<Handler *> m_listeners;
        unsigned m_delivering = 0;
        bool m_open = true;

        /// Counts one delivery, and compacts the list when the outermost one ends.
        class delivery
        {
            event_hub &m_hub;

          public:
            explicit delivery(event_hub &hub) : m_hub(hub) { ++m_hub.m_delivering; }
            ~delivery()
            {
                if (--m_hub.m_delivering == 0)
                {
                    auto &list = m_hub.m_listeners;
                    list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
                }
            }
            delivery(const delivery &) = delete;
            delivery &operator=(const delivery &) = delete;
        };

      public:
        /// The object's own slots.
        [[nodiscard]] Handler &own() { return m_own; }

        /// Adds a listener's slots, which hear every event from the next one on.
        void attach(Handler &slots) { m_listeners.push_back(&slots); }
        /// Takes a listener's slots out; allowed while an event is being delivered to them.
        void detach(Handler &slots)
        {
            const auto found = std::find(m_listeners.begin(), m_listeners.end(), &slots);
            if (found == m_listeners.end())
            {
                return;
            }
            if (m_delivering != 0)
            {
                *found = nullptr;
            }
            else
            {
                m_listeners.erase(found);
            }
        }

        /// Marks the object as gone: nothing is delivered from then on, the running delivery
        /// stops after the callback that is running.
        void close() { m_open = false; }
        /// False once the object is gone.
        [[nodiscard]] bool open() const { return m_open; }

        /// True when some slot of enumerator E holds a callback, so that the caller may skip
        /// making the event's arguments.
        template <auto E> [[nodiscard]] bool wanted() const
        {
            if (!m_open)
            {
                return false;
            }
            if (m_own.template at<E>())
            {
                return true;
            }
            return std::any_of(m_listeners.begin(), m_listeners.end(),
                               [](const Handler *slots) { return slots && slots->template at<E>(); });
        }

        /// Delivers event E to the object's own slot, then to each listener's. hub is the
        /// caller's reference, kept for the call, since a callback may destroy the object. False
        /// when the object went during the delivery: the caller must then touch it no more.
        template <auto E, typename... T>
        static bool deliver(std::shared_ptr<event_hub> hub, // NOLINT(performance-unnecessary-value-param)
                            const T &...args)
        {
            event_hub &self = *hub;
            const delivery counted(self);
            if (!self.m_open)
            {
                return false;
            }
            // Listeners made by a callback (the object's own included) hear from the next event on.
            const auto count = self.m_listeners.size();
            self.m_own.template at<E>().fire(args...);
            for (std::size_t i = 0; i < count && self.m_open; ++i)
            {
                if (Handler *slots = self.m_listeners[i])
                {
                    slots->template at<E>().fire(args...);
                }
            }
            return self.m_open;
        }
    };

    /// A listener on an object that owns its events (stream_listener, metadata_listener,
    /// graph_listener): its slots hear each of the object's events independently of the
    /// object's own slots and of other listeners, under the rules of event. Made with the
    /// object's listen<L>(); registered until it is destroyed. It may outlive the object, and
    /// then hears nothing more. A moved-from listener may only be destroyed.
    template <typename Source> class event_listener
    {
      public:
        using source_type = Source;                         ///< The object listened to.
        using event_type = typename Source::event_type;     ///< The events, naming the slots.
        using handler_type = typename Source::handler_type; ///< The slots, one per event.

      private:
        std::shared_ptr<event_hub<handler_type>> m_hub;
        std::unique_ptr<handler_type> m_slots;

      public:
        /// Registers on the object at once.
        explicit event_listener(const Source &source)
            : m_hub(source.hub()), m_slots(std::make_unique<handler_type>())
        {
            m_hub->attach(*m_slots);
        }
        /// Takes over the other's registration and slots.
        event_listener(event_listener &&other) noexcept = default;
        event_listener &operator=(event_listener &&) = delete;
        event_listener(const event_listener &) = delete;
        event_listener &operator=(const event_listener &) = delete;
        /// Ends the registration; allowed inside one of its own callbacks.
        ~event_listener()
        {
            if (m_hub && m_slots)
            {
                m_hub->detach(*m_slots);
            }
        }

        /// Stores the callback of one event (see event for the rules).
        template <event_type E>
        void on(typename handler_type::template slot_type<E>::callback_type &&callback)
        {
            m_slots->template at<E>().set(std::move(callback));
        }
    };

    /// Owns one registration of an events table on a libpipewire proxy: a core, a registry or
    /// a bound object. The hook lives on the heap, so its address stays put while the listener
    /// is moved; libpipewire keeps that address in the proxy's list until the registration ends.
    /// Callbacks run on the thread that runs the loop.
    ///
    /// libpipewire 0.3 frees a destroyed proxy without unlinking the hooks on it, so a hook left
    /// in one of its lists would later be unlinked from freed memory. A registration therefore
    /// watches its proxy and takes its hook out in the proxy's destroy event; the listener then
    /// owns no registration. Every registration of this library is made through add(), so this
    /// is the one place where that rule is kept.
    ///
    /// On the loop thread a listener may be destroyed, moved or assigned to at any time, inside
    /// one of its own callbacks included, and its proxy may be destroyed first: the hook is
    /// then already out, and nothing is called on it any more.
    class TOLVANE_EXPORT listener
    {
        struct impl;
        std::unique_ptr<impl> m_impl;

        /// The two halves of add(): a fresh hook, and the watch on its proxy once it is in.
        [[nodiscard]] spa_hook *prepare();
        void watch(pw_proxy *owner);

      public:
        listener();
        /// Takes over the other's registration; the other then owns none.
        listener(listener &&other) noexcept;
        /// Removes this listener's own registration first, then takes over the other's.
        listener &operator=(listener &&other) noexcept;
        virtual ~listener();

        listener(const listener &) = delete;
        listener &operator=(const listener &) = delete;

        /// Registers: ends an earlier registration of this listener, calls add_listener once with
        /// this listener's hook (add_listener makes one of libpipewire's add-listener calls on
        /// owner, such as pw_node_add_listener) and watches owner, the proxy whose list the hook
        /// joined, for its destruction. A null owner is for a list that belongs to no proxy,
        /// which must then outlive the registration.
        template <typename AddListener> void add(pw_proxy *owner, AddListener &&add_listener)
        {
            std::forward<AddListener>(add_listener)(prepare());
            watch(owner);
        }

        /// The hook that add() hands to the add-listener call; null for a moved-from listener.
        [[nodiscard]] spa_hook *get() const;
        /// True from add() until the registration ends (destroy(), or its proxy was destroyed).
        [[nodiscard]] bool registered() const;

        /// Ends the registration: the hook is taken out of the list it is in. Safe to call more
        /// than once, on a moved-from listener and after the proxy has been destroyed.
        void destroy();
    };
} // namespace pipewire
