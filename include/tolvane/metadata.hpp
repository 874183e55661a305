#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>

#include <pipewire/extensions/metadata.h>

#include "export.hpp"
#include "proxy.hpp"

namespace pipewire
{
    // One metadata entry; its key is the key of the map that holds it.
    struct metadata_property
    {
        std::string type;
        std::string value;
        std::uint32_t subject{};
    };

    // A bound metadata object (such as the session manager's "default" one) with the entries
    // the daemon reported while it was being bound. The entries are a snapshot: later
    // changes on the daemon are not seen.
    //
    // The daemon's "metadata" factory makes an object that the creating client implements:
    // through the handle core::create<metadata> yields, pw_metadata_set_property stores
    // nothing, and binding the object over the same connection never completes. To publish
    // entries, export an implementation (pw_context_create_metadata) with pw_core_export.
    class TOLVANE_EXPORT metadata final : public proxy
    {
      public:
        // One entry per key. When the daemon reports a key twice (for two subjects, or an
        // update while binding) the first report is kept.
        using entries = std::map<const std::string, const metadata_property>;

      private:
        struct impl;
        std::unique_ptr<impl> m_impl;

      public:
        using raw_type = pw_metadata;
        static const std::string type;
        static const std::uint32_t version;

        metadata(proxy &&base, entries collected);
        metadata(metadata &&other) noexcept;
        metadata &operator=(metadata &&other) noexcept;
        ~metadata() override;

        // The entries collected while binding; copy them to keep them beyond this object.
        [[nodiscard]] const entries &properties() const;
        [[nodiscard]] pw_metadata *get() const;

        // Collects the entries the daemon reports until the result is read, which yields them
        // once the proxy has been confirmed. Read it after a round trip (registry::bind with
        // update_strategy::sync does one): the daemon sends every entry in answer to the bind.
        // Reports of removals (no key or no value) add nothing.
        [[nodiscard]] static std::future<result<metadata>> bind(pw_metadata *raw);
    };
} // namespace pipewire
