#include <tolvane/node.hpp>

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
        struct node_traits
        {
            using object = node;
            using raw_type = pw_node;
            using info_type = node_info;
            using c_info = pw_node_info;
            using c_events = pw_node_events;

            static void add_listener(pw_node *raw, spa_hook *hook, const c_events *events, void *data)
            {
                pw_node_add_listener(raw, hook, events, data);
            }
            static void set_info(c_events &events, void (*info)(void *, const c_info *))
            {
                events.info = info;
            }
            static void set_param(c_events &events, void (*param)(void *, int, std::uint32_t, std::uint32_t,
                                                                  std::uint32_t, const spa_pod *))
            {
                events.param = param;
            }
            static void enum_params(pw_node *raw, std::uint32_t id)
            {
                pw_node_enum_params(raw, 0, id, 0, 1, nullptr);
            }

            static node_info convert(const pw_node_info *info)
            {
                return node_info{
                    info->id,
                    info->max_input_ports,
                    info->max_output_ports,
                    info->n_input_ports,
                    info->n_output_ports,
                    detail::convert_props(info->props),
                    info->state,
                    info->error ? info->error : "",
                    info->change_mask,
                    detail::convert_params(info->params, info->n_params),
                };
            }
        };
    } // namespace

    std::future<std::map<std::uint32_t, spa::pod>> node::params()
    {
        return detail::collect_params<node_traits>(removed() ? nullptr : get(), m_impl->info.params);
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
        return detail::bind_with_info<node_traits>(raw);
    }
} // namespace pipewire
