#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pipewire/core.h>
#include <spa/utils/result.h>

#include <tolvane/context.hpp>
#include <tolvane/core.hpp>
#include <tolvane/core_listener.hpp>
#include <tolvane/error.hpp>
#include <tolvane/main_loop.hpp>
#include <tolvane/node.hpp>
#include <tolvane/port.hpp>
#include <tolvane/properties.hpp>
#include <tolvane/proxy.hpp>
#include <tolvane/registry.hpp>
#include <tolvane/registry_listener.hpp>

#include "microphone.hpp"
#include "tool.hpp"

std::map<unsigned int, std::string> nodes;
std::map<unsigned int, port_record> ports;
std::optional<unsigned int> virt_fl;
std::optional<unsigned int> virt_fr;
std::vector<std::future<pipewire::result<pipewire::link>>> abandoned;
line_writer output{stdout};

namespace
{
    // The state of one run of the mode besides the tables.
    class microphone_mode
    {
        pipewire::main_loop &m_loop;
        pipewire::core &m_core;
        const std::string m_target;
        // The creation of the microphone, read at the first done; then the microphone itself.
        std::future<pipewire::result<pipewire::proxy>> m_request;
        std::optional<pipewire::proxy> m_microphone;
        // The sequence number of the one sync outstanding, if any.
        std::optional<int> m_pending;
        std::optional<std::string> m_failure;

        [[nodiscard]] bool matches(const std::string &name) const
        {
            return name.find(m_target) != std::string::npos;
        }

        // Sends a sync unless one is outstanding: its done comes after the answers to
        // everything sent so far.
        void ask()
        {
            if (m_pending || m_failure)
            {
                return;
            }
            const int seq = m_core.sync(0);
            if (seq < 0)
            {
                stop("Connection to the PipeWire daemon lost");
                return;
            }
            m_pending = seq;
        }

        // Ends the run; start() writes the message and exits.
        void stop(std::string message)
        {
            if (!m_failure)
            {
                m_failure = std::move(message);
            }
            m_loop.quit();
        }

        // Drops a port, keeping a link request still in flight until its result is read.
        static void forget(std::map<unsigned int, port_record>::iterator it)
        {
            if (it->second.status == port_record::state::requested)
            {
                abandoned.push_back(std::move(it->second.request));
            }
            ports.erase(it);
        }

        void takeInput(unsigned int id, bool left) { (left ? virt_fl : virt_fr) = id; }

        // The microphone's id is known now: its inputs that were announced before move to
        // virt_fl and virt_fr, and the ports of other nodes of its name that do not match go.
        void adoptMicrophone()
        {
            const unsigned int mic = m_microphone->id();
            for (auto it = ports.begin(); it != ports.end();)
            {
                auto next = std::next(it);
                const auto &port = it->second;
                if (port.node == mic && !port.output)
                {
                    takeInput(it->first, port.left);
                    forget(it);
                }
                else if (!port.output)
                {
                    forget(it);
                }
                it = next;
            }
        }

        void addNode(const pipewire::global &global)
        {
            auto name = valueOf(global.props, "node.name");
            output.line("Added  : " + name);
            nodes.insert_or_assign(global.id, std::move(name));
        }

        void addPort(const pipewire::global &global)
        {
            auto port = announcedPort(global.props);
            if (!port)
            {
                return;
            }
            // A node is announced before its ports; the port of a node unknown here is one
            // whose node is gone already.
            auto owner = nodes.find(port->node);
            if (owner == nodes.end())
            {
                return;
            }

            if (m_microphone)
            {
                if (port->node == m_microphone->id() && !port->output)
                {
                    takeInput(global.id, port->left);
                    ask();
                    return;
                }
                if (!port->output || !matches(owner->second))
                {
                    return;
                }
            }
            else if (port->output ? !matches(owner->second) : owner->second != microphone_name)
            {
                // Until the first done the microphone's id is not known, but its name is.
                return;
            }

            port_record record;
            record.node = port->node;
            record.output = port->output;
            record.left = port->left;
            // An id is announced again only after its removal; should a record be left
            // anyway, its request in flight is still read.
            if (auto stale = ports.find(global.id); stale != ports.end())
            {
                forget(stale);
            }
            ports.emplace(global.id, std::move(record));
            ask();
        }

      public:
        microphone_mode(pipewire::main_loop &loop, pipewire::core &core, std::string target,
                        std::future<pipewire::result<pipewire::proxy>> request)
            : m_loop(loop), m_core(core), m_target(std::move(target)), m_request(std::move(request))
        {
            // The creation request went out before this sync, so its answer comes before the
            // done.
            ask();
        }

        [[nodiscard]] const std::optional<std::string> &failure() const { return m_failure; }

        void announced(const pipewire::global &global)
        {
            if (global.type == pipewire::node::type)
            {
                addNode(global);
            }
            else if (global.type == pipewire::port::type)
            {
                addPort(global);
            }
        }

        void removed(std::uint32_t id)
        {
            if (auto node = nodes.find(id); node != nodes.end())
            {
                output.line("Removed: " + node->second);
                nodes.erase(node);
                // Its ports are gone with it, whether or not their removal came first.
                for (auto it = ports.begin(); it != ports.end();)
                {
                    auto next = std::next(it);
                    if (it->second.node == id)
                    {
                        forget(it);
                    }
                    it = next;
                }
            }
            if (auto port = ports.find(id); port != ports.end())
            {
                forget(port);
            }
        }

        void done(std::uint32_t id, int seq)
        {
            if (id != PW_ID_CORE || !m_pending || seq != *m_pending)
            {
                return;
            }
            m_pending.reset();

            if (!m_microphone)
            {
                auto made = m_request.get();
                if (!made.has_value())
                {
                    stop(std::string{"Failed to create the virtual microphone: "} + made.error().what() +
                         " (" + spa_strerror(made.error().res()) + ")");
                    return;
                }
                m_microphone.emplace(std::move(*made));
                adoptMicrophone();
            }

            collectLinks(m_target);
            if (link(m_core))
            {
                ask();
            }
        }

        // The tables hold proxies of the mode's core: they go before it does. Requests still
        // in flight are read (an unread one would leave its proxy behind), but not reported.
        void release()
        {
            for (auto &[id, port] : ports)
            {
                if (port.status == port_record::state::requested)
                {
                    abandoned.push_back(std::move(port.request));
                }
            }
            for (auto &pending : abandoned)
            {
                static_cast<void>(pending.get());
            }
            abandoned.clear();
            ports.clear();
            nodes.clear();
            m_microphone.reset();
        }
    };
} // namespace

void start(std::string target)
{
    pipewire::main_loop loop;
    pipewire::context context(loop);
    pipewire::core core(context);
    pipewire::registry registry(core);

    std::future<pipewire::result<pipewire::proxy>> request;
    {
        const pipewire::properties props{
            {"node.name", microphone_name},
            {"media.class", "Audio/Source/Virtual"},
            {"factory.name", "support.null-audio-sink"},
            {"audio.channels", "2"},
            {"audio.position", "FL,FR"},
        };
        request = core.create<pipewire::proxy>("adapter", props, pipewire::node::type,
                                               pipewire::node::version, pipewire::update_strategy::none);
    }
    microphone_mode mode(loop, core, std::move(target), std::move(request));

    auto core_events = core.listen<pipewire::core_listener>();
    core_events.on<pipewire::core_event::done>([&mode](std::uint32_t id, int seq) { mode.done(id, seq); });
    auto registry_events = registry.listen<pipewire::registry_listener>();
    registry_events.on<pipewire::registry_event::global>([&mode](const pipewire::global &global)
                                                         { mode.announced(global); });
    registry_events.on<pipewire::registry_event::global_removed>([&mode](std::uint32_t id)
                                                                 { mode.removed(id); });

    // The loop returns when a handler stops the run or the connection breaks.
    while (core.connected() && !mode.failure())
    {
        loop.run();
    }
    std::string message = mode.failure() ? *mode.failure() : "Connection to the PipeWire daemon lost";
    mode.release();
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(EXIT_FAILURE);
}
