#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "export.hpp"

struct spa_hook;

namespace pipewire
{
    template <auto Id, typename Signature> class event;

    // One typed callback slot, addressed by the enumerator Id of its listener's events.
    template <auto Id, typename... Args> class event<Id, void(Args...)>
    {
      public:
        using callback_type = std::function<void(Args...)>;
        static constexpr auto id = Id;

      private:
        callback_type m_callback;

      public:
        // Replaces the stored callback; an empty function empties the slot.
        void set(callback_type &&callback) { m_callback = std::move(callback); }

        // Calls the callback once if one is set. The arguments are converted to the slot's
        // parameter types only then, so an empty slot costs no conversion.
        template <typename... T> void fire(T &&...args) const
        {
            if (m_callback)
            {
                m_callback(std::forward<T>(args)...);
            }
        }

        [[nodiscard]] explicit operator bool() const { return static_cast<bool>(m_callback); }
    };

    // A fixed set of slots, each found at compile time by its enumerator.
    template <typename... Events> class event_handler
    {
        std::tuple<Events...> m_events;

      public:
        // The index of the first slot, from I on, whose enumerator is E.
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

        template <auto E> using slot_type = std::tuple_element_t<index_of<E, 0>(), std::tuple<Events...>>;

        template <auto E, std::size_t I = 0> constexpr auto &at()
        {
            return std::get<index_of<E, I>()>(m_events);
        }

        template <auto E, std::size_t I = 0> constexpr const auto &at() const
        {
            return std::get<index_of<E, I>()>(m_events);
        }
    };

    // Owns one spa_hook registration. The hook lives on the heap, so its address stays put
    // while the listener is moved; libpipewire keeps that address in the object's listener
    // list until destroy() takes it out. Callbacks run on the thread that runs the loop.
    class TOLVANE_EXPORT listener
    {
        struct impl;
        std::unique_ptr<impl> m_impl;

      public:
        listener();
        listener(listener &&other) noexcept;
        // Removes this listener's own hook first, then takes over the other's.
        listener &operator=(listener &&other) noexcept;
        virtual ~listener();

        listener(const listener &) = delete;
        listener &operator=(const listener &) = delete;

        // The hook to hand to one of libpipewire's add-listener calls.
        [[nodiscard]] spa_hook *get() const;

        // Call right after the add-listener call: the hook then notices when libpipewire
        // drops it on its own (its object was destroyed), and destroy() leaves it alone.
        void added();

        // Removes the hook from the list it is linked into. Safe to call more than once and
        // on a moved-from listener: a removed hook is cleared, so a second call does nothing.
        void destroy();
    };
} // namespace pipewire
