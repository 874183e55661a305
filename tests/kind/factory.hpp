#pragma once

// A bound factory, a kind the library does not have, made from its public headers and its
// private templates alone: the kind's description, its events and its listener.

#include <tolvane/error.hpp>
#include <tolvane/export.hpp>
#include <tolvane/listener.hpp>
#include <tolvane/object_listener.hpp>
#include <tolvane/proxy.hpp>
#include <tolvane/spa/dict.hpp>

#include <cstdint>
#include <future>
#include <string>

#include <pipewire/factory.h>

struct pw_core;

namespace pipewire
{
    struct factory_info
    {
        std::uint32_t id{};
        std::string name;
        std::string type;
        std::uint32_t version{};
        std::uint64_t change_mask{};
        spa::dict props;
    };

    // A bound factory with the description its binding had.
    class factory final : public proxy
    {
        factory_info m_info;

      public:
        using raw_type = pw_factory;
        static const std::string type;
        static const std::uint32_t version;

        factory(proxy &&base, factory_info info);

        [[nodiscard]] const factory_info &info() const { return m_info; }
        [[nodiscard]] pw_factory *get() const { return reinterpret_cast<pw_factory *>(proxy::get()); }

        [[nodiscard]] static std::future<result<factory>> bind(pw_factory *raw, pw_core *connection);

        template <typename Listener> [[nodiscard]] Listener listen() const { return Listener{*this}; }
    };

    enum class factory_event : std::uint8_t
    {
        info = 0,
        error = 1,
        removed = 2,
    };

    struct factory_events
    {
        using object = factory;
        using event_type = factory_event;
        using handler_type =
            event_handler<event<factory_event::info, void(const factory_info &)>,
                          error_event<factory_event::error>, removed_event<factory_event::removed>>;
    };

    extern template class object_listener<factory_events>;
    using factory_listener = object_listener<factory_events>;
} // namespace pipewire
