#include <tolvane/metadata.hpp>

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include <pipewire/extensions/metadata.h>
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

    const metadata::entries &metadata::properties() const
    {
        return m_impl->properties;
    }

    // Null once libpipewire has destroyed the proxy on its own (the core disconnected).
    pw_metadata *metadata::get() const
    {
        return proxy::get() ? m_impl->metadata : nullptr;
    }

    namespace
    {
        struct metadata_kind
        {
            using object = metadata;
            using c_events = pw_metadata_events;
            using received = metadata::entries;

            static void add_listener(pw_metadata *raw, spa_hook *hook, const c_events *events, void *data)
            {
                pw_metadata_add_listener(raw, hook, events, data);
            }

            // Every entry the daemon reports until the result is read, so those reported after
            // the round trip are in as well.
            static void listen(c_events &events)
            {
                events.version = PW_VERSION_METADATA_EVENTS;
                events.property = [](void *data, std::uint32_t subject, const char *key, const char *type,
                                     const char *value) -> int
                {
                    // A missing key means "every entry of the subject is gone", a missing value
                    // "this entry is gone": there is nothing to record for either.
                    if (!key || !value)
                    {
                        return 0;
                    }
                    // The first report of a key stays, whatever its subject.
                    static_cast<detail::binding<metadata_kind> *>(data)->received.try_emplace(
                        std::string{key}, metadata_property{type ? type : "", value, subject});
                    return 0;
                };
            }

            static result<metadata> make(proxy &&bound, received &&entries)
            {
                return metadata{std::move(bound), std::move(entries)};
            }
        };
    } // namespace

    std::future<result<metadata>> metadata::bind(pw_metadata *raw)
    {
        return detail::bind<metadata_kind>(raw);
    }
} // namespace pipewire
