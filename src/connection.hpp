#pragma once

// What a request waiting for its answer needs to know of the connection it went out on:
// whether it has broken, and a watch that says when it breaks. libpipewire removes no proxy
// when its daemon goes away; it only reports an error on the core.

#include <tolvane/listener.hpp>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include <pipewire/core.h>
#include <pipewire/proxy.h>

namespace pipewire::detail
{
    // Kept in the user data of every core this library connects.
    struct connection_flags
    {
        bool broken = false;
    };

    inline connection_flags *flags_of(pw_core *core)
    {
        return core ? static_cast<connection_flags *>(pw_core_get_user_data(core)) : nullptr;
    }

    inline bool connection_broken(pw_core *core)
    {
        const auto *flags = flags_of(core);
        return flags && flags->broken;
    }

    // Whether an error on the core reports the loss of the connection: libpipewire's own, with
    // the result code of whatever failed (-EPIPE when the daemon hung up, a socket's error
    // code, or a protocol error). The daemon's errors on id 0 are about single requests (such
    // as -ENOENT for the destruction of an id it no longer knows) and leave it up.
    // Inline, so that a kind built outside the library waits on its answers the same way.
    inline bool ends_connection(std::uint32_t id, int res, const char *message)
    {
        if (id != PW_ID_CORE)
        {
            return false;
        }
        switch (-res)
        {
        case EPIPE:
        case ECONNRESET:
        case ECONNABORTED:
        case ENOTCONN:
        case ESHUTDOWN:
            return true;
        default:
            return message != nullptr && std::string_view{message} == "connection error";
        }
    }

    // Calls lost(data) once when the connection of core breaks.
    struct connection_watch
    {
        listener registration;
        pw_core_events events{};
        void (*lost)(void *) = nullptr;
        void *data = nullptr;

        // False, and nothing watched, when the connection has broken already. A null core is
        // not watched and counts as up.
        bool watch(pw_core *core, void (*on_lost)(void *), void *owner)
        {
            if (!core)
            {
                return true;
            }
            if (connection_broken(core))
            {
                return false;
            }
            lost = on_lost;
            data = owner;
            events.version = PW_VERSION_CORE_EVENTS;
            events.error = [](void *self, std::uint32_t id, int, int res, const char *message)
            {
                auto *watch = static_cast<connection_watch *>(self);
                if (ends_connection(id, res, message))
                {
                    watch->registration.destroy();
                    watch->lost(watch->data);
                }
            };
            registration.add(reinterpret_cast<pw_proxy *>(core),
                             [&](spa_hook *hook) { pw_core_add_listener(core, hook, &events, this); });
            return true;
        }
    };
} // namespace pipewire::detail
