#pragma once

// The binding pattern shared by the kinds that wait for a first description, and the
// parameter collection shared by nodes, ports and devices.

#include <tolvane/listener.hpp>
#include <tolvane/node.hpp>
#include <tolvane/proxy.hpp>
#include <tolvane/spa/pod.hpp>

#include <cerrno>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <pipewire/proxy.h>
#include <pipewire/type.h>
#include <spa/param/param.h>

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

    // libpipewire 0.3 frees a destroyed proxy without taking the hooks out of its lists, so a
    // hook left on it would later be unlinked from freed memory. A watch calls back while the
    // proxy is being destroyed, so that its owner takes its own hooks out in time. It lives
    // inside the owner's heap record, whose address libpipewire keeps.
    struct proxy_watch
    {
        pipewire::listener listener;
        pw_proxy_events events{};
        void (*on_destroy)(void *) = nullptr;
        void *owner = nullptr;

        void start(pw_proxy *raw, void (*callback)(void *), void *data)
        {
            on_destroy = callback;
            owner = data;
            events.version = PW_VERSION_PROXY_EVENTS;
            events.destroy = [](void *self)
            {
                auto *watch = static_cast<proxy_watch *>(self);
                watch->listener.destroy();
                watch->on_destroy(watch->owner);
            };
            pw_proxy_add_listener(raw, listener.get(), &events, this);
            listener.added();
        }

        void stop() { listener.destroy(); }
    };

    // Traits describe one kind: its C info struct, its events table, how to add a listener
    // and how to convert the info.
    //   using object = node; using c_info = pw_node_info; using c_events = pw_node_events;
    //   static void add_listener(raw_type*, spa_hook*, const c_events*, void*);
    //   static void set_info(c_events&, void (*)(void*, const c_info*));
    //   static info_type convert(const c_info*);
    template <typename Traits>
    std::future<result<typename Traits::object>> bind_with_info(typename Traits::object::raw_type *raw)
    {
        using object = typename Traits::object;
        using info_type = typename Traits::info_type;

        struct state
        {
            typename Traits::c_events events;
            std::optional<pipewire::listener> listener;
            std::promise<info_type> info;
            bool has_info;
            proxy_watch watch;

            void stop()
            {
                listener.reset();
                watch.stop();
            }
        };

        auto proxy_future = proxy::bind(reinterpret_cast<pw_proxy *>(raw));
        if (!raw)
        {
            return std::async(std::launch::deferred,
                              [f = std::move(proxy_future)]() mutable -> result<object>
                              { return tl::unexpected(f.get().error()); });
        }

        auto s = std::make_shared<state>();
        s->listener.emplace();
        s->events.version = 0;
        Traits::set_info(s->events,
                         [](void *data, const typename Traits::c_info *info)
                         {
                             auto *self = static_cast<state *>(data);
                             if (self->has_info || !info)
                             {
                                 return;
                             }
                             self->has_info = true;
                             self->info.set_value(Traits::convert(info));
                             // Later descriptions are updates; the object keeps the first one.
                             self->stop();
                         });
        Traits::add_listener(raw, s->listener->get(), &s->events, s.get());
        s->listener->added();
        s->watch.start(
            reinterpret_cast<pw_proxy *>(raw), [](void *data) { static_cast<state *>(data)->stop(); },
            s.get());

        return std::async(
            std::launch::deferred,
            [s, f = std::move(proxy_future)]() mutable -> result<object>
            {
                // Out before the proxy result is taken: a refused proxy is destroyed there.
                s->stop();
                auto bound = f.get();
                if (!bound)
                {
                    return tl::unexpected(bound.error());
                }
                if (!s->has_info)
                {
                    return tl::unexpected(error{0, -EPIPE, "the daemon sent no description of the object"});
                }
                return object{std::move(*bound), s->info.get_future().get()};
            });
    }

    // Collects the first value of each listed parameter, keyed by parameter id.
    //   static void add_listener(raw_type*, spa_hook*, const c_events*, void*);
    //   static void set_param(c_events&, void (*)(void*, int, uint32_t, uint32_t, uint32_t, const spa_pod*));
    //   static void enum_params(raw_type*, uint32_t id);
    template <typename Traits>
    std::future<std::map<std::uint32_t, spa::pod>> collect_params(typename Traits::raw_type *raw,
                                                                  const std::vector<param_info> &params)
    {
        struct state
        {
            pipewire::listener listener;
            typename Traits::c_events events;
            std::map<std::uint32_t, spa::pod> collected;
            proxy_watch watch;
        };

        auto s = std::make_shared<state>();
        s->events.version = 0;
        if (raw)
        {
            for (const auto &param : params)
            {
                Traits::enum_params(raw, param.id);
            }
            Traits::set_param(
                s->events,
                [](void *data, int, std::uint32_t id, std::uint32_t, std::uint32_t, const spa_pod *param)
                {
                    if (!param)
                    {
                        return;
                    }
                    static_cast<state *>(data)->collected.try_emplace(id, param);
                });
            Traits::add_listener(raw, s->listener.get(), &s->events, s.get());
            s->listener.added();
            // The collection may outlive the object's handle.
            s->watch.start(
                reinterpret_cast<pw_proxy *>(raw),
                [](void *data) { static_cast<state *>(data)->listener.destroy(); }, s.get());
        }

        return std::async(std::launch::deferred, [s]() { return std::move(s->collected); });
    }
} // namespace pipewire::detail
