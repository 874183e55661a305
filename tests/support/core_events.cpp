/*
 * Calls the done or error callback of the core proxy's object listeners directly in the calling
 * thread, so the listeners have already run when an inject function returns and no message goes to
 * the daemon.
 */
#include "core_events.hpp"

#include <pipewire/core.h>
#include <pipewire/proxy.h>
#include <spa/utils/hook.h>

namespace test_support
{
    namespace
    {
        spa_hook_list *listeners_of(const pipewire::core &core)
        {
            // A client-side pw_core is a pw_proxy underneath, which is what makes this cast valid.
            return pw_proxy_get_object_listeners(reinterpret_cast<pw_proxy *>(core.get()));
        }
    } // namespace

    void inject_done(const pipewire::core &core, std::uint32_t id, int seq)
    {
        spa_hook_list_call(listeners_of(core), pw_core_events, done, 0, id, seq);
    }

    void inject_error(const pipewire::core &core, std::uint32_t id, int seq, int res, const char *message)
    {
        spa_hook_list_call(listeners_of(core), pw_core_events, error, 0, id, seq, res, message);
    }
} // namespace test_support
