/*
 * Turns a raw pw_link into a link that holds its first description and a state kept up to date by
 * events. A bind call collects reports in link_binding, whose make() builds the link from them;
 * the constructor then registers a tracking hook that overwrites the state at each later report.
 * So info() stays as it was at binding while state() moves on. The c_kind specialisation supplies
 * the conversions used by the binding, by the tracking hook and by the listener template
 * instantiated at the end.
 */
#include <tolvane/link.hpp>
#include <tolvane/link_listener.hpp>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <pipewire/type.h>

#include "bind.hpp"
#include "object_listener_impl.hpp"

namespace pipewire
{
    // One description may fire two slots (info, then state), and the first may destroy the
    // listener: the second is fired only while the listener's token is alive.
    template <> struct detail::c_kind<link_events>
    {
        using object = link;
        using c_events = pw_link_events;
        static constexpr std::uint32_t events_version = PW_VERSION_LINK_EVENTS;

        static void add_listener(pw_link *raw, spa_hook *hook, const c_events *events, void *data)
        {
            pw_link_add_listener(raw, hook, events, data);
        }
        // The owned description is the view copied, so the two never differ.
        static link_info convert(const pw_link_info &info) { return view(info).copy(); }
        // The error text is a string_view onto libpipewire's own string, so a view must not be
        // kept past the callback that received info; copy() makes a description that lasts. A null
        // error becomes an empty view, because a string_view cannot be built from a null pointer.
        static link_info_view view(const pw_link_info &info)
        {
            return link_info_view{
                info.id,
                info.input_port_id,
                info.input_node_id,
                info.output_port_id,
                info.output_node_id,
                info.change_mask,
                spa::dict_view{info.props},
                info.state,
                info.error ? std::string_view{info.error} : std::string_view{},
            };
        }
        static link_state state_of(const pw_link_info &info)
        {
            return link_state{info.state, info.error ? info.error : ""};
        }

        struct listener_extra
        {
            // Expires with the listener.
            std::shared_ptr<const bool> alive = std::make_shared<const bool>(true);
        };

        template <typename Self> static void fill(c_events &events)
        {
            events.version = PW_VERSION_LINK_EVENTS;
            events.info = [](void *data, const pw_link_info *info)
            {
                if (!info)
                {
                    return;
                }
                auto *self = static_cast<Self *>(data);
                // Taken before the first slot fires, since self may be gone afterwards and its
                // token could no longer be reached. It has to be weak: a shared copy would itself
                // keep the token alive and hide the listener's end.
                const std::weak_ptr<const bool> alive = self->extra.alive;
                detail::forward_info<link_event::info, c_kind, Self, pw_link_info>(data, info);
                // The order of the tests matters: self->live() reads the listener, so it may run
                // only once the token is known to be alive. A report without the state bit, such
                // as one for changed properties, fires the info slot alone.
                if ((info->change_mask & PW_LINK_CHANGE_MASK_STATE) != 0 && !alive.expired() && self->live())
                {
                    self->handler.template at<link_event::state>().fire(
                        info->state, std::string{info->error ? info->error : ""});
                }
            };
        }
    };
    using link_kind = detail::c_kind<link_events>;

    namespace
    {
        // A link is made from its first description, as the other kinds are, but the binding
        // keeps listening until its result is read: a link negotiates on its own, and a state
        // reached meanwhile must not be lost to a listener made after the result is read.
        struct link_binding : link_kind
        {
            struct received
            {
                std::optional<link_info> first;
                link_state current;
            };

            static void listen(c_events &events)
            {
                events.version = PW_VERSION_LINK_EVENTS;
                events.info = [](void *data, const pw_link_info *info)
                {
                    auto &seen = static_cast<detail::binding<link_binding> *>(data)->received;
                    if (!info)
                    {
                        return;
                    }
                    // The description is fixed by the first report, while the state follows each
                    // one. If negotiating, paused and active are reported before the result is
                    // read, first holds negotiating and current holds active.
                    if (!seen.first)
                    {
                        seen.first.emplace(convert(*info));
                    }
                    seen.current = state_of(*info);
                };
            }

            static result<link> make(proxy &&bound, received &&seen)
            {
                // Without a report there is nothing to describe the link with, so the binding ends
                // in an error instead of a link with made-up fields.
                if (!seen.first)
                {
                    return tl::unexpected(error{0, -EPIPE, "the daemon sent no description of the object"});
                }
                return link{std::move(bound), std::move(*seen.first), std::move(seen.current)};
            }
        };
    } // namespace

    // Held through a pointer, so its address stays the same when the link is moved. The tracking
    // hook relies on that: it was given the addresses of this struct and of its events table.
    struct link::impl
    {
        pw_link *link = nullptr;
        link_info info;
        link_state current;
        // Keeps current up to date; registered before any link_listener, so it hears first.
        listener tracking;
        // libpipewire keeps a pointer to this table instead of copying it, so it must live as long
        // as the hook does.
        pw_link_events events{};
    };

    const std::string link::type = PW_TYPE_INTERFACE_Link;
    const std::uint32_t link::version = PW_VERSION_LINK;

    link::link(proxy &&base, link_info info) : link(std::move(base), std::move(info), link_state{})
    {
        // Read from the stored info, because the info argument has already been moved from by the
        // delegated constructor.
        m_impl->current = link_state{m_impl->info.state, m_impl->info.error};
    }

    link::link(proxy &&base, link_info info, link_state current)
        : proxy(std::move(base)), m_impl(std::make_unique<impl>())
    {
        m_impl->info = std::move(info);
        m_impl->current = std::move(current);
        m_impl->link = reinterpret_cast<pw_link *>(proxy::get());
        // With no proxy there is nothing to listen to, so the state stays as it was passed in.
        if (!m_impl->link)
        {
            return;
        }
        m_impl->events.version = PW_VERSION_LINK_EVENTS;
        m_impl->events.info = [](void *data, const pw_link_info *info)
        {
            if (info)
            {
                static_cast<impl *>(data)->current = link_kind::state_of(*info);
            }
        };
        m_impl->tracking.add(proxy::get(), [&](spa_hook *hook)
                             { link_kind::add_listener(m_impl->link, hook, &m_impl->events, m_impl.get()); });
    }

    link::link(link &&other) noexcept = default;
    link &link::operator=(link &&other) noexcept = default;
    // Members are destroyed before bases, so tracking removes its hook before the proxy base goes.
    link::~link() = default;

    const link_info &link::info() const
    {
        return m_impl->info;
    }

    pw_link *link::get() const
    {
        return proxy::get() ? m_impl->link : nullptr;
    }

    // Returns a copy, so a state already read does not change when a later event arrives.
    link_state link::state() const
    {
        return m_impl->current;
    }

    std::future<result<link>> link::bind(pw_link *raw)
    {
        return detail::bind<link_binding>(raw);
    }

    std::future<result<link>> link::bind(pw_link *raw, pw_core *connection)
    {
        return detail::bind<link_binding>(raw, connection);
    }

    pending<link> link::bind_later(pw_link *raw, pw_core *connection)
    {
        return detail::bind_later<link_binding>(raw, connection);
    }

    // The plain kind is enough here, as no link is made and no later state has to be gathered. The
    // function gets a borrowed view and must copy what it wants to keep.
    pending<void> link::describe(pw_link *raw, pw_core *connection,
                                 std::function<void(const link_info_view &)> read)
    {
        return detail::describe<detail::c_kind<link_events>>(raw, connection, std::move(read));
    }

    link_info link_info_view::copy() const
    {
        // Fields are matched by position, so this order must follow the declaration of link_info;
        // the neighbouring ids could be swapped without a compile error.
        return link_info{id,          input_port_id, input_node_id, output_port_id,    output_node_id,
                         change_mask, props.copy(),  state,         std::string{error}};
    }

    // Instantiated here, where the c_kind specialisation that its members need is visible.
    template class object_listener<link_events>;
} // namespace pipewire
