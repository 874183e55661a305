/*
 * Keeps a local copy of a metadata object's entries, sends changes to the daemon and lets a
 * program wait for an entry. While binding, metadata_kind collects the reports; the finished
 * object then registers its own listener, and both put each report through apply(), so they treat
 * removals alike. Each later event updates the current entries first, then informs a running
 * wait_for, then the hub's listeners. set() and erase() leave the local copy alone: their effect
 * shows once the daemon reports it, which needs the loop to run.
 */
#include <tolvane/listener.hpp>
#include <tolvane/main_loop.hpp>
#include <tolvane/metadata.hpp>
#include <tolvane/timer.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <pipewire/extensions/metadata.h>
#include <pipewire/type.h>
#include <spa/utils/hook.h>

#include "bind.hpp"

namespace pipewire
{
    namespace
    {
        // Applies one reported change to the entries per subject.
        void apply(metadata::subject_entries &entries, std::uint32_t subject, const char *key,
                   const char *type, const char *value)
        {
            // A missing key means "every entry of the subject is gone", a missing value
            // "this entry is gone".
            if (!key)
            {
                entries.erase(subject);
                return;
            }
            if (!value)
            {
                auto found = entries.find(subject);
                if (found != entries.end())
                {
                    found->second.erase(key);
                    // A subject is dropped with its last entry, so no subject is left with an
                    // empty map. If subject 5 holds just "a", removing "a" removes 5 as well.
                    if (found->second.empty())
                    {
                        entries.erase(found);
                    }
                }
                return;
            }
            // Creates the subject at its first entry and replaces an earlier value of the same
            // key. A null type is stored as an empty string.
            entries[subject].insert_or_assign(key, metadata_property{type ? type : "", value, subject});
        }
    } // namespace

    // Held through a pointer, so the address given to the hook as its data stays valid when the
    // metadata object is moved.
    struct metadata::impl
    {
        pw_metadata *metadata = nullptr;
        // The first report of each key seen while binding; later events do not change it.
        entries properties;
        // The entries as last reported, by subject and then by key.
        subject_entries current;
        // The daemon's changes after binding, for as long as the object lives.
        listener live;
        // libpipewire keeps a pointer to this table, so it must live as long as the registration.
        pw_metadata_events events{};
        // Shared with the listeners, which may outlive this object.
        std::shared_ptr<event_hub<handler_type>> slots = std::make_shared<event_hub<handler_type>>();
        // The running wait_for's check, told of each change before the program's function.
        std::function<void(std::uint32_t, const std::string &)> waiting;

        impl() = default;
        // A copy would share no registration with the original: the hook points at one particular
        // impl.
        impl(const impl &) = delete;
        impl &operator=(const impl &) = delete;
        // The listeners of an object that goes hear nothing more.
        ~impl() { slots->close(); }

        void listen(pw_metadata *raw)
        {
            events.version = PW_VERSION_METADATA_EVENTS;
            events.property = [](void *data, std::uint32_t subject, const char *key, const char *type,
                                 const char *value) -> int
            {
                auto *self = static_cast<impl *>(data);
                // Must come first: the wait's check and the program's handlers may look entries
                // up, and have to find the new state.
                apply(self->current, subject, key, type, value);
                if (self->waiting)
                {
                    // The removal of a whole subject has no key and is passed on as an empty one.
                    self->waiting(subject, key ? key : "");
                }
                // The change is made only when some slot wants it.
                if (self->slots->wanted<metadata_event::changed>())
                {
                    // The value stays unset for a removal, so a removed entry differs from one
                    // whose value is empty. A change with an empty key and no value means that the
                    // whole subject was cleared.
                    metadata_change change{subject, key ? key : "", type ? type : "", std::nullopt};
                    if (value)
                    {
                        change.value = value;
                    }
                    event_hub<handler_type>::deliver<metadata_event::changed>(self->slots, change);
                }
                return 0;
            };
            live.add(reinterpret_cast<pw_proxy *>(raw),
                     [&](spa_hook *hook) { pw_metadata_add_listener(raw, hook, &events, this); });
        }
    };

    const std::string metadata::type = PW_TYPE_INTERFACE_Metadata;
    const std::uint32_t metadata::version = PW_VERSION_METADATA;

    metadata::metadata(proxy &&base, entries collected, subject_entries current)
        : proxy(std::move(base)), m_impl(std::make_unique<impl>())
    {
        // The entries must be in place before listen() is called, because each event is applied on
        // top of them.
        m_impl->properties = std::move(collected);
        m_impl->current = std::move(current);
        m_impl->metadata = reinterpret_cast<pw_metadata *>(proxy::get());
        // Without a proxy the collected entries can still be read, but nothing updates them.
        if (m_impl->metadata)
        {
            m_impl->listen(m_impl->metadata);
        }
    }

    metadata::metadata(metadata &&other) noexcept = default;
    metadata &metadata::operator=(metadata &&other) noexcept = default;
    // The registration ends with the impl, before the proxy goes.
    metadata::~metadata() = default;

    const metadata::entries &metadata::properties() const
    {
        return m_impl->properties;
    }

    // Returns a reference to the live map, which changes as events are dispatched; find() gives a
    // copy that does not.
    const metadata::subject_entries &metadata::current() const
    {
        return m_impl->current;
    }

    std::optional<metadata_property> metadata::find(std::uint32_t subject, const std::string &key) const
    {
        auto entries = m_impl->current.find(subject);
        if (entries == m_impl->current.end())
        {
            return std::nullopt;
        }
        auto entry = entries->second.find(key);
        if (entry == entries->second.end())
        {
            return std::nullopt;
        }
        return entry->second;
    }

    namespace
    {
        // A negative result is an errno-style code and becomes the error. Success means that the
        // request went out, not that the daemon accepted it.
        result<void> sent(int res)
        {
            if (res < 0)
            {
                return tl::unexpected(error{0, res, "the metadata request could not be sent"});
            }
            return {};
        }

        const error gone{0, -EPIPE, "the metadata object is gone"};
    } // namespace

    result<void> metadata::set(std::uint32_t subject, const std::string &key, const std::string &type,
                               const std::string &value)
    {
        auto *raw = get();
        if (!raw || removed())
        {
            return tl::unexpected(gone);
        }
        // An empty type is sent as null, which apply() turns back into an empty string when it is
        // reported. An empty value is sent as an empty string and not as null, since null would
        // remove the entry.
        return sent(pw_metadata_set_property(raw, subject, key.c_str(), type.empty() ? nullptr : type.c_str(),
                                             value.c_str()));
    }

    result<void> metadata::erase(std::uint32_t subject, const std::string &key)
    {
        auto *raw = get();
        if (!raw || removed())
        {
            return tl::unexpected(gone);
        }
        // A null value is how a removal is written; the daemon's report of it reaches apply() with
        // a null value too and drops the entry there.
        return sent(pw_metadata_set_property(raw, subject, key.c_str(), nullptr, nullptr));
    }

    std::shared_ptr<event_hub<metadata::handler_type>> metadata::hub() const
    {
        return m_impl->slots;
    }

    void metadata::on_change(std::function<void(const metadata_change &)> callback)
    {
        on<metadata_event::changed>(std::move(callback));
    }

    // Runs the given loop on the calling thread until the entry exists and is accepted, or the
    // time is up, which gives nullopt. It has to be the loop that dispatches this object's events,
    // or no change is seen during the wait. An empty accept takes any value.
    std::optional<metadata_property> metadata::wait_for(const main_loop &loop, std::uint32_t subject,
                                                        const std::string &key,
                                                        std::chrono::milliseconds timeout,
                                                        const accept_type &accept)
    {
        auto wanted = [&]() -> std::optional<metadata_property>
        {
            auto entry = find(subject, key);
            if (entry && (!accept || accept(*entry)))
            {
                return entry;
            }
            return std::nullopt;
        };
        // An entry that already fits is returned without starting the timer or running the loop.
        if (auto entry = wanted())
        {
            return entry;
        }

        bool expired = false;
        std::optional<metadata_property> found;
        timer limit(loop,
                    [&]
                    {
                        // Set before quitting, so that the waiting loop below finds its condition
                        // changed when run() returns.
                        expired = true;
                        loop.quit();
                    });
        limit.start(timeout);
        // A wait inside a wait (from a handler) keeps the outer one informed.
        auto outer = std::move(m_impl->waiting);
        // This function refers to locals of the current call, so it may stay installed only until
        // the wait ends.
        m_impl->waiting = [&](std::uint32_t changed_subject, const std::string &changed_key)
        {
            if (outer)
            {
                outer(changed_subject, changed_key);
            }
            // The first accepted value is kept: once found is set, later changes to the entry no
            // longer alter the result.
            if (!found && changed_subject == subject && changed_key == key)
            {
                found = wanted();
                if (found)
                {
                    loop.quit();
                }
            }
        };
        // A quit meant for another wait also returns from run(), so this one loops on its own
        // condition.
        while (!found && !expired)
        {
            loop.run();
        }
        // Puts the outer wait's check back, or empties the slot if there was none, before the
        // locals used by this one go.
        m_impl->waiting = std::move(outer);
        return found;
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
            // The same reports kept in two ways. If subject 0 reports "a" as 1 and subject 5 then
            // reports "a" as 2, first holds the 1 from subject 0 and current holds both. If
            // subject 0 then removes "a", first is unchanged and current keeps the entry of
            // subject 5.
            struct received
            {
                metadata::entries first;
                metadata::subject_entries current;
            };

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
                    auto &collected = static_cast<detail::binding<metadata_kind> *>(data)->received;
                    apply(collected.current, subject, key, type, value);
                    // Removals record nothing in the first reports; the first report of a key
                    // stays, whatever its subject.
                    if (key && value)
                    {
                        collected.first.try_emplace(std::string{key},
                                                    metadata_property{type ? type : "", value, subject});
                    }
                    return 0;
                };
            }

            // Metadata without entries is valid, so unlike a link this needs no first report and
            // returns no error.
            static result<metadata> make(proxy &&bound, received &&collected)
            {
                return metadata{std::move(bound), std::move(collected.first), std::move(collected.current)};
            }
        };
    } // namespace

    std::future<result<metadata>> metadata::bind(pw_metadata *raw)
    {
        return detail::bind<metadata_kind>(raw);
    }

    std::future<result<metadata>> metadata::bind(pw_metadata *raw, pw_core *connection)
    {
        return detail::bind<metadata_kind>(raw, connection);
    }

    pending<metadata> metadata::bind_later(pw_metadata *raw, pw_core *connection)
    {
        return detail::bind_later<metadata_kind>(raw, connection);
    }
} // namespace pipewire
