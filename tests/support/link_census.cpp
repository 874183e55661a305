/*
 * Counts the links into each input port of one node, both those present now and the most that were
 * present at once. A connection of its own listens to the registry on a thread loop, whose
 * callbacks update the maps as links come and go. The test's thread reads the counts under the
 * loop's lock. Because the peak is kept as events arrive, a link that was announced and soon
 * removed still shows in it.
 */
#include "link_census.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include <pipewire/keys.h>
#include <pipewire/pipewire.h>
#include <pipewire/thread-loop.h>
#include <spa/utils/dict.h>

namespace test_support
{
    struct link_census::impl
    {
        std::uint32_t node{};
        pw_thread_loop *loop = nullptr;
        pw_context *context = nullptr;
        pw_core *core = nullptr;
        pw_registry *registry = nullptr;
        spa_hook listener{};
        // Guarded by the loop's lock.
        std::map<std::uint32_t, std::uint32_t> links; // link id -> input port
        std::map<std::uint32_t, std::size_t> now;
        std::map<std::uint32_t, std::size_t> most;

        // Runs on the loop's thread, which holds the lock while it dispatches. With links 70 and
        // 71 into port 50, now and most are both 2; when 70 goes, now falls to 1 and most stays at
        // 2.
        static void global(void *data, std::uint32_t id, std::uint32_t, const char *type, std::uint32_t,
                           const spa_dict *props)
        {
            auto *self = static_cast<impl *>(data);
            if (std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0 || props == nullptr)
            {
                return;
            }
            const char *node = spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE);
            const char *port = spa_dict_lookup(props, PW_KEY_LINK_INPUT_PORT);
            // Ids arrive as decimal text, so the node's id is compared as text, and links into
            // other nodes are dropped before anything is counted.
            if (node == nullptr || port == nullptr || std::to_string(self->node) != node)
            {
                return;
            }
            const auto input = static_cast<std::uint32_t>(std::stoul(port));
            self->links[id] = input;
            const std::size_t count = ++self->now[input];
            self->most[input] = std::max(self->most[input], count);
        }

        static void global_remove(void *data, std::uint32_t id)
        {
            auto *self = static_cast<impl *>(data);
            // A removal carries only the id, so links tells whether that was a counted link and
            // which port it fed.
            auto link = self->links.find(id);
            if (link != self->links.end())
            {
                self->now[link->second]--;
                self->links.erase(link);
            }
        }

        // Also cleans up after a constructor that threw part-way, hence the null checks.
        ~impl()
        {
            if (loop == nullptr)
            {
                return;
            }
            // With the thread stopped, no callback can run, and the teardown below needs no lock.
            pw_thread_loop_stop(loop);
            if (registry != nullptr)
            {
                spa_hook_remove(&listener);
                pw_proxy_destroy(reinterpret_cast<pw_proxy *>(registry));
            }
            if (core != nullptr)
            {
                pw_core_disconnect(core);
            }
            if (context != nullptr)
            {
                pw_context_destroy(context);
            }
            pw_thread_loop_destroy(loop);
        }

        // Takes the map by reference so that it is first looked into under the lock. A port that
        // never had a link reads as 0 and is not added.
        std::size_t read(const std::map<std::uint32_t, std::size_t> &counts, std::uint32_t port) const
        {
            pw_thread_loop_lock(loop);
            auto found = counts.find(port);
            const std::size_t count = found == counts.end() ? 0 : found->second;
            pw_thread_loop_unlock(loop);
            return count;
        }
    };

    link_census::link_census(std::uint32_t node) : m_impl(std::make_unique<impl>())
    {
        pw_init(nullptr, nullptr);
        m_impl->node = node;
        m_impl->loop = pw_thread_loop_new("link-census", nullptr);
        if (m_impl->loop == nullptr)
        {
            throw std::runtime_error("cannot make a loop for the link census");
        }
        m_impl->context = pw_context_new(pw_thread_loop_get_loop(m_impl->loop), nullptr, 0);
        m_impl->core = m_impl->context ? pw_context_connect(m_impl->context, nullptr, 0) : nullptr;
        if (m_impl->core == nullptr)
        {
            throw std::runtime_error("the link census cannot connect");
        }
        m_impl->registry = pw_core_get_registry(m_impl->core, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events events = []
        {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = impl::global;
            e.global_remove = impl::global_remove;
            return e;
        }();
        // Listening before the loop starts means no announcement is dispatched unheard. Links that
        // already exist are announced too, but the constructor does not wait for them, so counts
        // may still be 0 when it returns.
        pw_registry_add_listener(m_impl->registry, &m_impl->listener, &events, m_impl.get());
        if (pw_thread_loop_start(m_impl->loop) != 0)
        {
            throw std::runtime_error("cannot start the link census's loop");
        }
    }

    link_census::~link_census() = default;

    std::size_t link_census::now_into(std::uint32_t input_port) const
    {
        return m_impl->read(m_impl->now, input_port);
    }

    std::size_t link_census::most_into(std::uint32_t input_port) const
    {
        return m_impl->read(m_impl->most, input_port);
    }
} // namespace test_support
