/*
 * Wraps a libpipewire client proxy in a movable object that pairs the raw pointer with an owned
 * description. The bind functions and describe() pass their requests on to shared templates in
 * detail, and the c_kind specialisation gives those templates the libpipewire calls and
 * conversions that belong to a client. A description arrives as libpipewire's struct, is seen
 * through a borrowing view, and becomes owned when that view is copied.
 */
#include <tolvane/client.hpp>
#include <tolvane/client_listener.hpp>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <pipewire/type.h>

#include "bind.hpp"
#include "object_listener_impl.hpp"

namespace pipewire
{
    struct client::impl
    {
        // The base proxy's pointer under its client type. Nothing here clears it when the proxy
        // goes, so get() asks the base first.
        pw_client *client = nullptr;
        client_info info;
    };

    const std::string client::type = PW_TYPE_INTERFACE_Client;
    const std::uint32_t client::version = PW_VERSION_CLIENT;

    client::client(proxy &&base, client_info info) : proxy(std::move(base)), m_impl(std::make_unique<impl>())
    {
        m_impl->info = std::move(info);
        // Read from the base subobject, which has taken over the proxy by now; the parameter base
        // has been moved from.
        m_impl->client = reinterpret_cast<pw_client *>(proxy::get());
    }

    client::client(client &&other) noexcept = default;
    client &client::operator=(client &&other) noexcept = default;
    client::~client() = default;

    const client_info &client::info() const
    {
        return m_impl->info;
    }

    // Null once libpipewire has destroyed the proxy on its own (the core disconnected).
    pw_client *client::get() const
    {
        return proxy::get() ? m_impl->client : nullptr;
    }

    // Must stand before the first use of c_kind<client_events>, which the alias and the
    // instantiation below both rely on.
    template <> struct detail::c_kind<client_events>
    {
        using object = client;
        using c_events = pw_client_events;
        static constexpr std::uint32_t events_version = PW_VERSION_CLIENT_EVENTS;

        static void add_listener(pw_client *raw, spa_hook *hook, const c_events *events, void *data)
        {
            pw_client_add_listener(raw, hook, events, data);
        }
        static pw_client_info *merge(pw_client_info *info, const pw_client_info *update)
        {
            // False keeps the change bits gathered so far, so the mask covers all the updates
            // merged and not just the last.
            return pw_client_info_merge(info, update, false);
        }
        static void free(pw_client_info *info) { pw_client_info_free(info); }
        // The owned description is the view copied, so the two never differ.
        static client_info convert(const pw_client_info &info) { return view(info).copy(); }
        static client_info_view view(const pw_client_info &info)
        {
            // Borrows the property dictionary of info, so the view is good only while info is;
            // copy() is the way to keep it.
            return client_info_view{spa::dict_view{info.props}, info.id, info.change_mask};
        }
    };
    using client_kind = detail::c_kind<client_events>;

    std::future<result<client>> client::bind(pw_client *raw)
    {
        return detail::bind<detail::first_info<client_kind>>(raw);
    }

    std::future<result<client>> client::bind(pw_client *raw, pw_core *connection)
    {
        return detail::bind<detail::first_info<client_kind>>(raw, connection);
    }

    pending<client> client::bind_later(pw_client *raw, pw_core *connection)
    {
        return detail::bind_later<detail::first_info<client_kind>>(raw, connection);
    }

    pending<void> client::describe(pw_client *raw, pw_core *connection,
                                   std::function<void(const client_info_view &)> read)
    {
        return detail::describe<client_kind>(raw, connection, std::move(read));
    }

    client_info client_info_view::copy() const
    {
        return client_info{props.copy(), id, change_mask};
    }

    template class object_listener<client_events>;
} // namespace pipewire
