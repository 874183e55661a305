#pragma once

// The binding shared by the bound kinds, and the parameter collection shared by nodes, ports
// and devices. A kind's traits give only what differs between kinds:
//   using object = node;  using c_events = pw_node_events;
//   static void add_listener(pw_node *, spa_hook *, const pw_node_events *, void *data);
//   static node_info convert(const pw_node_info &);      (kinds bound with first_info)
//   static void enum_params(pw_node *, std::uint32_t id); (kinds with parameters)

#include <tolvane/error.hpp>
#include <tolvane/listener.hpp>
#include <tolvane/param_info.hpp>
#include <tolvane/proxy.hpp>
#include <tolvane/spa/dict.hpp>
#include <tolvane/spa/pod.hpp>

#include <cerrno>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <spa/param/param.h>

struct spa_hook;
struct spa_pod;

namespace pipewire::detail
{
    inline std::vector<param_info> convert_params(const spa_param_info *params, std::uint32_t n_params)
    {
        std::vector<param_info> result;
        if (!params)
        {
            return result;
        }
        result.reserve(n_params);
        for (std::uint32_t i = 0; i < n_params; i++)
        {
            result.push_back(param_info{params[i].id, params[i].flags});
        }
        return result;
    }

    inline spa::dict convert_props(const spa_dict *props)
    {
        return props ? spa::dict{props} : spa::dict{};
    }

    // Every typed libpipewire object of the client side is a proxy.
    template <typename Raw> pw_proxy *as_proxy(Raw *raw)
    {
        return reinterpret_cast<pw_proxy *>(raw);
    }

    // What a binding receives from the object's own events until its result is read. The
    // record's address is the data pointer of its callbacks.
    template <typename Traits> struct binding
    {
        listener registration;
        typename Traits::c_events events{};
        typename Traits::received received{};
    };

    // Binds a fresh proxy as a Traits::object: the proxy's confirmation, and what
    // Traits::listen collects from the object's events, make the object when the deferred
    // result is read. Besides the kind's traits, Traits gives:
    //   using received = ...;  static void listen(c_events &);
    //   static result<object> make(proxy &&, received &&);
    template <typename Traits>
    std::future<result<typename Traits::object>> bind(typename Traits::object::raw_type *raw)
    {
        using object = typename Traits::object;

        auto confirmed = proxy::bind(as_proxy(raw));
        if (!raw)
        {
            return std::async(std::launch::deferred,
                              [confirmed = std::move(confirmed)]() mutable -> result<object>
                              { return tl::unexpected(confirmed.get().error()); });
        }

        auto s = std::make_shared<binding<Traits>>();
        Traits::listen(s->events);
        s->registration.add(as_proxy(raw),
                            [&](spa_hook *hook) { Traits::add_listener(raw, hook, &s->events, s.get()); });

        return std::async(std::launch::deferred,
                          [s, confirmed = std::move(confirmed)]() mutable -> result<object>
                          {
                              // Nothing is dispatched while this runs, so leaving first misses
                              // nothing; what arrives later is not the binding's business.
                              s->registration.destroy();
                              auto bound = confirmed.get();
                              if (!bound)
                              {
                                  return tl::unexpected(bound.error());
                              }
                              return Traits::make(std::move(*bound), std::move(s->received));
                          });
    }

    template <typename> struct info_argument;
    template <typename Info> struct info_argument<void (*)(void *, const Info *)>
    {
        using type = Info;
    };

    // The kinds whose object is made from its first description, the info event.
    template <typename Kind> struct first_info : Kind
    {
        using c_info = typename info_argument<decltype(Kind::c_events::info)>::type;
        using info_type = decltype(Kind::convert(std::declval<const c_info &>()));
        using received = std::optional<info_type>;

        static void listen(typename Kind::c_events &events)
        {
            events.version = 0;
            events.info = [](void *data, const c_info *info)
            {
                auto *self = static_cast<binding<first_info> *>(data);
                if (!info || self->received)
                {
                    return;
                }
                self->received.emplace(Kind::convert(*info));
                // Later descriptions are updates; the object keeps the first one.
                self->registration.destroy();
            };
        }

        static result<typename Kind::object> make(proxy &&bound, received &&info)
        {
            if (!info)
            {
                return tl::unexpected(error{0, -EPIPE, "the daemon sent no description of the object"});
            }
            return typename Kind::object{std::move(bound), std::move(*info)};
        }
    };

    // Asks for the first value of each listed parameter; the deferred result holds what has
    // arrived when it is read, keyed by parameter id. A null object yields an empty map.
    template <typename Kind>
    std::future<std::map<std::uint32_t, spa::pod>> collect_params(typename Kind::object::raw_type *raw,
                                                                  const std::vector<param_info> &params)
    {
        struct collection
        {
            listener registration;
            typename Kind::c_events events{};
            std::map<std::uint32_t, spa::pod> collected;
        };

        auto s = std::make_shared<collection>();
        if (raw)
        {
            s->events.version = 0;
            s->events.param =
                [](void *data, int, std::uint32_t id, std::uint32_t, std::uint32_t, const spa_pod *param)
            {
                if (param)
                {
                    static_cast<collection *>(data)->collected.try_emplace(id, param);
                }
            };
            s->registration.add(as_proxy(raw),
                                [&](spa_hook *hook) { Kind::add_listener(raw, hook, &s->events, s.get()); });
            for (const auto &param : params)
            {
                Kind::enum_params(raw, param.id);
            }
        }

        return std::async(std::launch::deferred,
                          [s]()
                          {
                              s->registration.destroy();
                              return std::move(s->collected);
                          });
    }
} // namespace pipewire::detail
