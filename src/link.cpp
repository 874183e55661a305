#include <tolvane/link.hpp>

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include <pipewire/type.h>

#include "bind.hpp"

namespace pipewire
{
    struct link::impl
    {
        pw_link *link = nullptr;
        link_info info;
    };

    const std::string link::type = PW_TYPE_INTERFACE_Link;
    const std::uint32_t link::version = PW_VERSION_LINK;

    link::link(proxy &&base, link_info info) : proxy(std::move(base)), m_impl(std::make_unique<impl>())
    {
        m_impl->info = std::move(info);
        m_impl->link = reinterpret_cast<pw_link *>(proxy::get());
    }

    link::link(link &&other) noexcept = default;
    link &link::operator=(link &&other) noexcept = default;
    link::~link() = default;

    const link_info &link::info() const
    {
        return m_impl->info;
    }

    pw_link *link::get() const
    {
        return proxy::get() ? m_impl->link : nullptr;
    }

    namespace
    {
        struct link_kind
        {
            using object = link;
            using c_events = pw_link_events;

            static void add_listener(pw_link *raw, spa_hook *hook, const c_events *events, void *data)
            {
                pw_link_add_listener(raw, hook, events, data);
            }
            static link_info convert(const pw_link_info &info)
            {
                return link_info{
                    info.id,
                    info.input_port_id,
                    info.input_node_id,
                    info.output_port_id,
                    info.output_node_id,
                    info.change_mask,
                    detail::convert_props(info.props),
                    info.state,
                };
            }
        };
    } // namespace

    std::future<result<link>> link::bind(pw_link *raw)
    {
        return detail::bind<detail::first_info<link_kind>>(raw);
    }
} // namespace pipewire
