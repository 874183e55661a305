#include <tolvane/listener.hpp>
#include <tolvane/metadata.hpp>

#include <pipewire/type.h>
#include <spa/utils/hook.h>

#include "bind.hpp"

namespace pipewire
{
    struct metadata::impl
    {
        pw_metadata *metadata = nullptr;
        entries properties;
    };

    const std::string metadata::type = PW_TYPE_INTERFACE_Metadata;
    const std::uint32_t metadata::version = PW_VERSION_METADATA;

    metadata::metadata(proxy &&base, entries collected)
        : proxy(std::move(base)), m_impl(std::make_unique<impl>())
    {
        m_impl->properties = std::move(collected);
        m_impl->metadata = reinterpret_cast<pw_metadata *>(proxy::get());
    }

    metadata::metadata(metadata &&other) noexcept = default;
    metadata &metadata::operator=(metadata &&other) noexcept = default;
    metadata::~metadata() = default;

    metadata::entries metadata::properties() const
    {
        return m_impl->properties;
    }

    // Null once libpipewire has destroyed the proxy on its own (the core disconnected).
    pw_metadata *metadata::get() const
    {
        return proxy::get() ? m_impl->metadata : nullptr;
    }

    std::future<result<metadata>> metadata::bind(pw_metadata *raw)
    {
        struct state
        {
            pipewire::listener listener;
            pw_metadata_events events;
            entries collected;
            detail::proxy_watch watch;

            void stop()
            {
                listener.destroy();
                watch.stop();
            }
        };

        auto proxy_future = proxy::bind(reinterpret_cast<pw_proxy *>(raw));
        if (!raw)
        {
            return std::async(std::launch::deferred,
                              [f = std::move(proxy_future)]() mutable -> result<metadata>
                              { return tl::unexpected(f.get().error()); });
        }

        auto s = std::make_shared<state>();
        s->events.version = PW_VERSION_METADATA_EVENTS;
        s->events.property = [](void *data, std::uint32_t subject, const char *key, const char *type,
                                const char *value) -> int
        {
            // A missing key means "every entry of the subject is gone", a missing value "this
            // entry is gone": there is nothing to record for either.
            if (!key || !value)
            {
                return 0;
            }
            // The first report of a key stays, whatever its subject.
            static_cast<state *>(data)->collected.try_emplace(
                std::string{key}, metadata_property{type ? type : "", value, subject});
            return 0;
        };
        pw_metadata_add_listener(raw, s->listener.get(), &s->events, s.get());
        s->listener.added();
        // The collection may outlive the proxy (the core disconnects before the result is read).
        s->watch.start(
            reinterpret_cast<pw_proxy *>(raw), [](void *data) { static_cast<state *>(data)->stop(); },
            s.get());

        // Entries are collected until the result is read, so those reported after the round
        // trip are in as well.
        return std::async(std::launch::deferred,
                          [s, f = std::move(proxy_future)]() mutable -> result<metadata>
                          {
                              // Nothing is dispatched while this runs, so leaving now misses no
                              // entry; it must come before the proxy result is taken, which
                              // destroys a refused proxy.
                              s->stop();
                              auto bound = f.get();
                              if (!bound)
                              {
                                  return tl::unexpected(bound.error());
                              }
                              return metadata{std::move(*bound), s->collected};
                          });
    }
} // namespace pipewire
