#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <pipewire/extensions/metadata.h>

#include "error.hpp"
#include "export.hpp"
#include "listener.hpp"
#include "pending.hpp"
#include "proxy.hpp"

struct pw_core;

namespace pipewire
{
    class main_loop;

    /// One metadata entry; its key (and, in current(), its subject) is the key of the map that
    /// holds it.
    struct metadata_property
    {
        std::string type;        ///< the value's type, such as "Spa:String:JSON"; empty for plain text
        std::string value;       ///< the value
        std::uint32_t subject{}; ///< the global id the entry is about; 0 (PW_ID_CORE) for session-wide ones
    };

    /// One change the daemon reported.
    struct metadata_change
    {
        /// The global id the entry is about.
        std::uint32_t subject{};
        /// Empty when every entry of the subject is gone.
        std::string key;
        /// The new value's type; empty for plain text, and when the entry is gone.
        std::string type;
        /// None when the entry (or, without a key, every entry of the subject) is gone.
        std::optional<std::string> value;
    };

    /// The events of a metadata object, each a slot set with metadata::on or on a
    /// metadata_listener.
    enum class metadata_event : std::uint8_t
    {
        changed = 0, ///< (the change) the daemon reported a change; current() already holds it
    };

    /// A bound metadata object (such as the session manager's "default" one): the entries the
    /// daemon reported while it was being bound, and its entries as they are now, kept up to
    /// date from the daemon's events while the loop runs.
    ///
    /// The daemon's "metadata" factory makes an object that the creating client implements:
    /// through the handle core::create<metadata> yields, pw_metadata_set_property stores
    /// nothing, and binding the object over the same connection never completes. To publish
    /// entries, export an implementation (pw_context_create_metadata) with pw_core_export.
    ///
    /// Its events are heard through on<E>() and through listen<metadata_listener>(), under the
    /// rules of event; a callback must not destroy (or assign to) the object.
    class TOLVANE_EXPORT metadata final : public proxy
    {
      public:
        /// The events, naming the slots.
        using event_type = metadata_event;
        /// The slots, one per event, with their callbacks' arguments.
        using handler_type = event_handler<event<metadata_event::changed, void(const metadata_change &)>>;

        /// One entry per key. When the daemon reports a key twice (for two subjects, or an
        /// update while binding) the first report is kept.
        using entries = std::map<const std::string, const metadata_property>;
        /// Every entry, by subject and then by key.
        using subject_entries = std::map<std::uint32_t, std::map<std::string, metadata_property>>;
        /// Decides whether a value is the one a wait is for.
        using accept_type = std::function<bool(const metadata_property &)>;

      private:
        struct impl;
        std::unique_ptr<impl> m_impl;

        template <typename> friend class event_listener;
        [[nodiscard]] std::shared_ptr<event_hub<handler_type>> hub() const;

      public:
        /// The libpipewire type behind the proxy.
        using raw_type = pw_metadata;
        /// The type the registry announces a metadata object with (PW_TYPE_INTERFACE_Metadata).
        static const std::string type;
        /// The interface version this library binds (PW_VERSION_METADATA).
        static const std::uint32_t version;

        /// Starts listening to the object's changes: current() begins with `current`.
        metadata(proxy &&base, entries collected, subject_entries current = {});
        /// Takes over the other object, its entries, its slots and its listeners; the other may
        /// then only be destroyed or assigned to.
        metadata(metadata &&other) noexcept;
        /// Destroys the proxy held so far (its listeners hear nothing more), then takes over
        /// the other object.
        metadata &operator=(metadata &&other) noexcept;
        ~metadata() override;

        /// The entries collected while binding, one per key (see entries); a snapshot that
        /// later changes leave alone. Copy them to keep them beyond this object.
        [[nodiscard]] const entries &properties() const;
        /// Every entry as the daemon last reported it, per subject: changes and removals are
        /// applied as their events are dispatched on the loop's thread.
        [[nodiscard]] const subject_entries &current() const;
        /// One entry of current(), if it has a value.
        [[nodiscard]] std::optional<metadata_property> find(std::uint32_t subject,
                                                            const std::string &key) const;

        /// Asks the daemon to set an entry (the type may be empty, as for plain text; "Spa:String:JSON"
        /// marks JSON) or to remove it. These only queue the request and never block: the
        /// change comes back as an event once the object's implementer has made it (for the
        /// session manager's "default" metadata that is after the daemon's own reply to a round
        /// trip, so wait with wait_for, not with one round trip). A refusal reaches the core's
        /// error event. An error only when the request cannot be sent (the object is gone).
        result<void> set(std::uint32_t subject, const std::string &key, const std::string &type,
                         const std::string &value);
        /// As set, asking for the entry to be removed.
        result<void> erase(std::uint32_t subject, const std::string &key);

        /// Stores the callback of one event, replacing an earlier one; an empty function empties
        /// the slot (see event for the rules).
        template <metadata_event E>
        void on(typename handler_type::template slot_type<E>::callback_type &&callback)
        {
            hub()->own().template at<E>().set(std::move(callback));
        }

        /// A new listener on this object's events (metadata_listener), registered until it is
        /// destroyed; several may listen at once.
        template <typename Listener> [[nodiscard]] Listener listen() const { return Listener{*this}; }

        /// The same as on<metadata_event::changed>(callback): the function is called on the
        /// loop's thread for each change the daemon reports, after current() holds it.
        void on_change(std::function<void(const metadata_change &)> callback);

        /// Runs the loop until the entry has a value that accept takes (any value when accept
        /// is empty), or until the timeout; returns that entry, or nothing on timeout. Returns
        /// at once if current() already holds such a value. Blocks the calling thread, which
        /// must be the loop's, and must not be called from a handler that runs inside the loop:
        /// it dispatches every other event meanwhile. A quit meant for an enclosing run still
        /// ends that run once control returns to it.
        [[nodiscard]] std::optional<metadata_property> wait_for(const main_loop &loop, std::uint32_t subject,
                                                                const std::string &key,
                                                                std::chrono::milliseconds timeout,
                                                                const accept_type &accept = {});

        /// The libpipewire metadata, still owned by this object; null when it owns no proxy.
        [[nodiscard]] pw_metadata *get() const;

        /// Collects the entries the daemon reports until the result is read, which yields them
        /// once the proxy has been confirmed. Read it after a round trip (registry::bind with
        /// update_strategy::sync does one). The entries of an object that another client
        /// implements (the session manager's "default" metadata) are that client's answer to
        /// the bind, which PipeWire 1.6 may deliver after the round trip: wait for an entry that
        /// must be there with wait_for rather than trusting one round trip.
        /// Reports of removals add nothing to properties() and take the entry out of current().
        [[nodiscard]] static std::future<result<metadata>> bind(pw_metadata *raw);
        /// As above, for a proxy made through the core connection, which the object keeps
        /// (proxy::connection).
        [[nodiscard]] static std::future<result<metadata>> bind(pw_metadata *raw, pw_core *connection);
        /// As bind, with the whole answer handed over when it arrives (see pending).
        [[nodiscard]] static pending<metadata> bind_later(pw_metadata *raw, pw_core *connection);
    };

    /// A listener on a metadata object's events (see event_listener and metadata::listen).
    using metadata_listener = event_listener<metadata>;
} // namespace pipewire
