/*
 * Wraps a pw_node together with the description received at binding, and sends parameter requests
 * for it. The node registers no listener of its own, so info() stays as it was bound; later
 * changes are for object_listener<node_events>, instantiated at the end. Requests check removed()
 * before they use the raw pointer, and the setters report a refusal through the same kind of
 * result as the daemon's answer. The c_kind specialisation gives the shared binding, describing
 * and listening templates the node's own calls and conversions.
 */
#include <tolvane/node.hpp>
#include <tolvane/node_listener.hpp>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pipewire/type.h>

#include "bind.hpp"
#include "object_listener_impl.hpp"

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
        // Read from the base, which has taken over the proxy by now; the base argument has been
        // moved from.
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
        // The stored pointer is not cleared when the proxy goes, so the base decides whether it
        // may still be handed out.
        return proxy::get() ? m_impl->node : nullptr;
    }

    template <> struct detail::c_kind<node_events>
    {
        using object = node;
        using c_events = pw_node_events;
        static constexpr std::uint32_t events_version = PW_VERSION_NODE_EVENTS;

        static void add_listener(pw_node *raw, spa_hook *hook, const c_events *events, void *data)
        {
            pw_node_add_listener(raw, hook, events, data);
        }
        static void enum_params(pw_node *raw, std::uint32_t id)
        {
            // Starts at index 0 and asks for one value without a filter, so a param with several
            // values yields just its first.
            pw_node_enum_params(raw, 0, id, 0, 1, nullptr);
        }
        // Takes a null info at the first update and allocates one, so the caller must keep the
        // returned pointer and release it with free(). Passing false keeps the change bits
        // gathered so far: an update of the properties followed by one of the state leaves both
        // bits set.
        static pw_node_info *merge(pw_node_info *info, const pw_node_info *update)
        {
            return pw_node_info_merge(info, update, false);
        }
        static void free(pw_node_info *info) { pw_node_info_free(info); }
        // The owned description is the view copied, so the two never differ.
        static node_info convert(const pw_node_info &info) { return view(info).copy(); }
        // The error text is borrowed from info, so the view must not be kept beyond it; a null
        // error becomes an empty view.
        static node_info_view view(const pw_node_info &info)
        {
            return node_info_view{
                info.id,
                info.max_input_ports,
                info.max_output_ports,
                info.n_input_ports,
                info.n_output_ports,
                spa::dict_view{info.props},
                info.state,
                info.error ? std::string_view{info.error} : std::string_view{},
                info.change_mask,
                param_list{info.params, info.n_params},
            };
        }
    };
    using node_kind = detail::c_kind<node_events>;

    std::future<std::map<std::uint32_t, spa::pod>> node::params()
    {
        // The param list is the one from the bound description, so params that the node gains
        // later are not in it. A removed node is passed as null.
        return detail::collect_params<node_kind>(removed() ? nullptr : get(), m_impl->info.params);
    }

    std::future<result<void>> node::set_param(std::uint32_t id, const spa::pod &param)
    {
        if (removed())
        {
            return detail::refused(-EPIPE, "the node is gone");
        }
        // An empty handle is refused here, before anything is sent, so the mistake comes back as
        // -EINVAL.
        if (!param.get())
        {
            return detail::refused(-EINVAL, "the POD handle holds no POD");
        }
        return detail::answer_of(proxy::get(), pw_node_set_param(get(), id, 0, param.get()));
    }

    pending<void> node::set_param(std::uint32_t id, const spa::pod &param,
                                  std::function<void(result<void>)> callback)
    {
        // Just the chosen branch is evaluated, so the request is sent only after both checks have
        // passed. The refusals are answers that are already complete.
        auto answer =
            removed()      ? pending<void>{result<void>{tl::unexpected(error{0, -EPIPE, "the node is gone"})}}
            : !param.get() ? pending<void>{result<void>{
                                 tl::unexpected(error{0, -EINVAL, "the POD handle holds no POD"})}}
                           : detail::answer_later(proxy::get(), pw_node_set_param(get(), id, 0, param.get()),
                                                  connection());
        // The callback is optional; the returned answer can be used with or without it.
        if (callback)
        {
            answer.then(std::move(callback));
        }
        return answer;
    }

    void node::subscribe_params(const std::vector<std::uint32_t> &ids)
    {
        // There is no result to report through, so a call on a removed node does nothing.
        if (!removed())
        {
            // libpipewire takes the list as mutable but only reads it.
            std::vector<std::uint32_t> copy = ids;
            pw_node_subscribe_params(get(), copy.data(), static_cast<std::uint32_t>(copy.size()));
        }
    }

    std::future<result<node>> node::bind(pw_node *raw)
    {
        // first_info is enough for a node, as no state is tracked beyond the description; a link
        // needs a binding of its own for that.
        return detail::bind<detail::first_info<node_kind>>(raw);
    }

    std::future<result<node>> node::bind(pw_node *raw, pw_core *connection)
    {
        return detail::bind<detail::first_info<node_kind>>(raw, connection);
    }

    pending<node> node::bind_later(pw_node *raw, pw_core *connection)
    {
        return detail::bind_later<detail::first_info<node_kind>>(raw, connection);
    }

    pending<void> node::describe(pw_node *raw, pw_core *connection,
                                 std::function<void(const node_info_view &)> read)
    {
        // No node is made; the function receives a borrowed view and must call copy() for what it
        // keeps.
        return detail::describe<node_kind>(raw, connection, std::move(read));
    }

    node_info node_info_view::copy() const
    {
        // Matched by position with the fields of node_info: the four port counts could be swapped
        // without a compile error.
        return node_info{id,           max_input_ports, max_output_ports,   n_input_ports, n_output_ports,
                         props.copy(), state,           std::string{error}, change_mask,   params.copy()};
    }

    template class object_listener<node_events>;
} // namespace pipewire
