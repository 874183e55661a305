/*
 * Supplies what the library's private templates need to handle PipeWire factories. The c_kind
 * specialisation maps the C calls: detail::bind uses it to gather a first description and build a
 * factory from it, and object_listener uses the same mapping for later events.
 */
#include "factory.hpp"

#include <cstdint>
#include <future>
#include <string>
#include <utility>

#include <pipewire/type.h>

#include "bind.hpp"
#include "object_listener_impl.hpp"

namespace pipewire
{
    const std::string factory::type = PW_TYPE_INTERFACE_Factory;
    const std::uint32_t factory::version = PW_VERSION_FACTORY;

    factory::factory(proxy &&base, factory_info info) : proxy(std::move(base)), m_info(std::move(info)) {}

    template <> struct detail::c_kind<factory_events>
    {
        using object = factory;
        using c_events = pw_factory_events;
        static constexpr std::uint32_t events_version = PW_VERSION_FACTORY_EVENTS;

        static void add_listener(pw_factory *raw, spa_hook *hook, const c_events *events, void *data)
        {
            pw_factory_add_listener(raw, hook, events, data);
        }
        static pw_factory_info *merge(pw_factory_info *info, const pw_factory_info *update)
        {
            // With false the change bits already gathered in info are kept and the update's are
            // added.
            return pw_factory_info_merge(info, update, false);
        }
        static void free(pw_factory_info *info) { pw_factory_info_free(info); }
        static factory_info convert(const pw_factory_info &info)
        {
            // Null strings become empty ones, since std::string cannot be built from null.
            return factory_info{
                info.id,      info.name ? info.name : "", info.type ? info.type : "",
                info.version, info.change_mask,           detail::convert_props(info.props),
            };
        }
    };

    std::future<result<factory>> factory::bind(pw_factory *raw, pw_core *connection)
    {
        return detail::bind<detail::first_info<detail::c_kind<factory_events>>>(raw, connection);
    }

    // The header declares this instantiation extern, so the listener's code has to be generated
    // here.
    template class object_listener<factory_events>;
} // namespace pipewire
