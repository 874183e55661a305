#pragma once

// What a request waiting for its answer needs to know of the connection it went out on:
// whether it has broken, and a watch that says when it breaks. libpipewire removes no proxy
// when its daemon goes away; it only reports an error on the core.

#include <cerrno>
#include <cstdint>
#include <string_view>

#include <pipewire/core.h>
#include <pipewire/proxy.h>
#include <spa/utils/list.h>

namespace pipewire::detail
{
    // Kept in the user data of every core this library connects.
    struct connection_flags
    {
        connection_flags() { spa_list_init(&watches); }

        bool broken = false;
        // The watches of the requests waiting on this connection. One list, walked once when
        // the connection breaks: a core listener per request would be called on every core
        // event (each bind's bound_id and each destroyed proxy's remove_id among them), which
        // costs the square of the requests in flight.
        spa_list watches{};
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

    // Calls lost(data) once when the connection of core breaks (the core's owner reports it
    // with report_connection_lost). Stops watching when destroyed, or with stop().
    struct connection_watch
    {
        spa_list link{};
        bool linked = false;
        void (*lost)(void *) = nullptr;
        void *data = nullptr;

        connection_watch() = default;
        connection_watch(const connection_watch &) = delete;
        connection_watch &operator=(const connection_watch &) = delete;
        ~connection_watch() { stop(); }

        // False, and nothing watched, when the connection has broken already. A null core is
        // not watched and counts as up.
        bool watch(pw_core *core, void (*on_lost)(void *), void *owner)
        {
            if (!core)
            {
                return true;
            }
            auto *flags = flags_of(core);
            if (flags->broken)
            {
                return false;
            }
            stop();
            lost = on_lost;
            data = owner;
            spa_list_append(&flags->watches, &link);
            linked = true;
            return true;
        }

        void stop()
        {
            if (linked)
            {
                spa_list_remove(&link);
                linked = false;
            }
        }
    };

    // Marks the connection broken and tells every watch once. A watch's callback may end any
    // other watch, and none can start once the connection counts as broken.
    inline void report_connection_lost(pw_core *core)
    {
        auto *flags = flags_of(core);
        if (!flags)
        {
            return;
        }
        flags->broken = true;
        spa_list told;
        spa_list_init(&told);
        spa_list_insert_list(&told, &flags->watches);
        spa_list_init(&flags->watches);
        while (!spa_list_is_empty(&told))
        {
            auto *watch = spa_list_first(&told, connection_watch, link);
            spa_list_remove(&watch->link);
            watch->linked = false;
            watch->lost(watch->data);
        }
    }

    // Lets go of every watch without a word: the core is being torn down, and its user data,
    // which holds the list, goes with it.
    inline void forget_watches(pw_core *core)
    {
        auto *flags = flags_of(core);
        if (!flags)
        {
            return;
        }
        while (!spa_list_is_empty(&flags->watches))
        {
            auto *watch = spa_list_first(&flags->watches, connection_watch, link);
            spa_list_remove(&watch->link);
            watch->linked = false;
        }
    }
} // namespace pipewire::detail
