#include <tolvane/node.hpp>

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <pipewire/type.h>

#include "bind.hpp"

namespace pipewire
{
    struct node::impl
    {
        pw_node *node = nullptr;
        node_info info;
    };

    const std::string node::type = PW_TYPE_INTERFACE_Node;
    const std::uint32_t node::version = PW_VERSION_NODE;

    node::node(proxy &&base, node_info info) : proxy(std::move(base)), m_impl(std::make_unique<impl>())
    {
        m_impl->info = std::move(info);
        m_impl->node = reinterpret_cast<pw_node *>(proxy::get());
    }

    node::node(node &&other) noexcept = default;
    node &node::operator=(node &&other) noexcept = default;
    node::~node() = default;

    const node_info &node::info() const
    {
        return m_impl->info;
    }

    pw_node *node::get() const
    {
        return proxy::get() ? m_impl->node : nullptr;
    }

    namespace
    {
        struct node_kind
        {
            using object = node;
            using c_events = pw_node_events;

            static void add_listener(pw_node *raw, spa_hook *hook, const c_events *events, void *data)
            {
                pw_node_add_listener(raw, hook, events, data);
            }
            static void enum_params(pw_node *raw, std::uint32_t id)
            {
                pw_node_enum_params(raw, 0, id, 0, 1, nullptr);
            }
            static node_info convert(const pw_node_info &info)
            {
                return node_info{
                    info.id,
                    info.max_input_ports,
                    info.max_output_ports,
                    info.n_input_ports,
                    info.n_output_ports,
                    detail::convert_props(info.props),
                    info.state,
                    info.error ? info.error : "",
                    info.change_mask,
                    detail::convert_params(info.params, info.n_params),
                };
            }
        };
    } // namespace

    std::future<std::map<std::uint32_t, spa::pod>> node::params()
    {
        return detail::collect_params<node_kind>(removed() ? nullptr : get(), m_impl->info.params);
    }

    void node::set_param(std::uint32_t id, const spa::pod &param)
    {
        if (!removed())
        {
            pw_node_set_param(get(), id, 0, param.get());
        }
    }

    std::future<result<node>> node::bind(pw_node *raw)
    {
        return detail::bind<detail::first_info<node_kind>>(raw);
    }
} // namespace pipewire
