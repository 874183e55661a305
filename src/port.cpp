#include <tolvane/port.hpp>
#include <tolvane/port_listener.hpp>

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
    struct port::impl
    {
        // Not owned here: it aliases the pointer that the base proxy destroys.
        pw_port *port = nullptr;
        port_info info;
    };

    const std::string port::type = PW_TYPE_INTERFACE_Port;
    const std::uint32_t port::version = PW_VERSION_PORT;

    port::port(proxy &&base, port_info info) : proxy(std::move(base)), m_impl(std::make_unique<impl>())
    {
        m_impl->info = std::move(info);
        // The cast changes only the static type. The base subobject is already built at this
        // point, so its get() returns the live pointer.
        m_impl->port = reinterpret_cast<pw_port *>(proxy::get());
    }

    port::port(port &&other) noexcept = default;
    // Base before member: the old proxy is destroyed first, then the old record is freed.
    port &port::operator=(port &&other) noexcept = default;
    port::~port() = default;

    const port_info &port::info() const
    {
        return m_impl->info;
    }

    pw_port *port::get() const
    {
        // Asks the base first, which turns null when the proxy is destroyed or moved away; the
        // pointer kept in m_impl would not notice.
        return proxy::get() ? m_impl->port : nullptr;
    }

    template <> struct detail::c_kind<port_events>
    {
        using object = port;
        using c_events = pw_port_events;
        static constexpr std::uint32_t events_version = PW_VERSION_PORT_EVENTS;

        static void add_listener(pw_port *raw, spa_hook *hook, const c_events *events, void *data)
        {
            pw_port_add_listener(raw, hook, events, data);
        }
        static void enum_params(pw_port *raw, std::uint32_t id)
        {
            pw_port_enum_params(raw, 0, id, 0, 1, nullptr);
        }
        static pw_port_info *merge(pw_port_info *info, const pw_port_info *update)
        {
            return pw_port_info_merge(info, update, false);
        }
        static void free(pw_port_info *info) { pw_port_info_free(info); }
        // The owned description is the view copied, so the two never differ.
        static port_info convert(const pw_port_info &info) { return view(info).copy(); }
        static port_info_view view(const pw_port_info &info)
        {
            return port_info_view{
                info.id,
                info.direction,
                info.change_mask,
                spa::dict_view{info.props},
                param_list{info.params, info.n_params},
            };
        }
    };
    using port_kind = detail::c_kind<port_events>;

    std::future<std::map<std::uint32_t, spa::pod>> port::params() const
    {
        // The ids come from the snapshot in m_impl, so a param the port gained after construction
        // is not among them.
        return detail::collect_params<port_kind>(removed() ? nullptr : get(), m_impl->info.params);
    }

    void port::subscribe_params(const std::vector<std::uint32_t> &ids)
    {
        // A removed port ignores the call without reporting it; the void return leaves callers to
        // test removed() themselves.
        if (!removed())
        {
            // libpipewire takes the list as mutable but only reads it.
            std::vector<std::uint32_t> copy = ids;
            pw_port_subscribe_params(get(), copy.data(), static_cast<std::uint32_t>(copy.size()));
        }
    }

    std::future<result<port>> port::bind(pw_port *raw)
    {
        return detail::bind<detail::first_info<port_kind>>(raw);
    }

    std::future<result<port>> port::bind(pw_port *raw, pw_core *connection)
    {
        return detail::bind<detail::first_info<port_kind>>(raw, connection);
    }

    pending<port> port::bind_later(pw_port *raw, pw_core *connection)
    {
        return detail::bind_later<detail::first_info<port_kind>>(raw, connection);
    }

    pending<void> port::describe(pw_port *raw, pw_core *connection,
                                 std::function<void(const port_info_view &)> read)
    {
        return detail::describe<port_kind>(raw, connection, std::move(read));
    }

    port_info port_info_view::copy() const
    {
        return port_info{id, direction, change_mask, props.copy(), params.copy()};
    }

    template class object_listener<port_events>;
} // namespace pipewire
