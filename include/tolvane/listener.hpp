#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "export.hpp"

struct spa_hook;
struct pw_proxy;

namespace pipewire
{
    template <auto Id, typename Signature> class event;

    /// One typed callback slot, addressed by the enumerator Id of its listener's events.
    ///
    /// A callback may replace or empty its own slot (and the listener that holds the slot may
    /// be destroyed) while it runs: the running call finishes on the function it started with,
    /// and the next event reaches the new one.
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

    /// A fixed set of slots, each found at compile time by its enumerator.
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
