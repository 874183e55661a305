#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pipewire/core.h>
#include <pipewire/node.h>
#include <pipewire/port.h>
#include <spa/param/param.h>
#include <spa/utils/result.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tolvane/context.hpp>
#include <tolvane/core.hpp>
#include <tolvane/core_listener.hpp>
#include <tolvane/error.hpp>
#include <tolvane/link.hpp>
#include <tolvane/link_listener.hpp>
#include <tolvane/main_loop.hpp>
#include <tolvane/node.hpp>
#include <tolvane/node_listener.hpp>
#include <tolvane/port.hpp>
#include <tolvane/port_listener.hpp>
#include <tolvane/properties.hpp>
#include <tolvane/proxy.hpp>
#include <tolvane/registry.hpp>
#include <tolvane/registry_listener.hpp>
#include <tolvane/timer.hpp>

#include "microphone.hpp"
#include "text.hpp"
#include "tool.hpp"

std::map<unsigned int, node_record> nodes;
std::map<unsigned int, port_record> ports;
std::vector<link_seen> links;
std::optional<unsigned int> virt_fl;
std::optional<unsigned int> virt_fr;

namespace
{
    // Standard error, never waited for; what fails to be written there is let go.
    line_output errors{STDERR_FILENO, line_queue::default_capacity, [](int) {}};

    // Whether standard output and standard error are one file (2>&1): then lines of both go
    // through one queue, or a line of one could be written into the middle of the other's.
    bool oneFile()
    {
        struct stat out
        {
        };
        struct stat err
        {
        };
        return fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
               out.st_dev == err.st_dev && out.st_ino == err.st_ino;
    }
} // namespace

line_output output{STDOUT_FILENO, line_queue::default_capacity, [](int error) {
                       complain(writeFailure(error) + "; the lines that follow are not written");
                   }};

void complain(const std::string &line)
{
    static const bool shared = oneFile();
    (shared && !output.failed() ? output : errors).line(line);
}

namespace
{
    // The state of one run of the mode besides the tables.
    class microphone_mode
    {
        pipewire::main_loop &m_loop;
        pipewire::core &m_core;
        pipewire::registry &m_registry;
        const std::string m_target;
        // At the first done every node that existed has been announced: only then is the
        // microphone created, unless one of its name is there already. Its creation is read
        // at the done after that.
        enum class phase : std::uint8_t
        {
            surveying,
            creating,
            running,
        };
        phase m_phase = phase::surveying;
        std::future<pipewire::result<pipewire::proxy>> m_request;
        std::optional<pipewire::proxy> m_microphone;
        // The sequence number of the one sync outstanding, if any.
        std::optional<int> m_pending;
        // How many syncs were sent, and the number of the one outstanding: a binding asked for
        // after n syncs is answered by the done of sync n + 1 or a later one.
        std::uint64_t m_sent = 0;
        std::uint64_t m_pending_number = 0;
        // While a done is handled, a sync asked for waits for its end (m_wanted).
        bool m_deferring = false;
        bool m_wanted = false;
        std::optional<std::string> m_failure;
        // Lines of the survey, written only once the mode goes on: a run that finds the
        // microphone's name taken writes nothing on standard output.
        std::vector<std::string> m_held;
        // Requests again the links that wait out their backoff.
        pipewire::timer m_retry{m_loop, [this] { retryWaiting(); }};
        // Says on standard error, once, that the daemon keeps the survey waiting.
        pipewire::timer m_survey_limit{m_loop, [] { complain(daemon_silent); }};
        // Says, once, that the microphone got no input ports: only a session manager gives
        // them to it.
        pipewire::timer m_ports_limit{m_loop, [] { complainUnlessInputs(); }};
        // The side of an input of the microphone that went; the run ends at the next done,
        // unless the microphone itself went with it.
        std::optional<std::string> m_lost_input;
        // The streams and ports to bind, in the order they came. The bindings are asked for a
        // few at a time: the daemon's answers to many at once pile up in the connection's
        // input buffer, which grows to hold them and never shrinks.
        std::deque<unsigned int> m_nodes_to_bind;
        std::deque<unsigned int> m_ports_to_bind;
        static constexpr std::size_t bindings_at_once = 16;
        // The hint is due once the streams that played at the start are described.
        bool m_hint_due = false;

        static constexpr const char *daemon_silent =
            "The PipeWire daemon has not answered in 10 seconds; still waiting for it";

        static void complainUnlessInputs()
        {
            if (!virt_fl || !virt_fr)
            {
                complain("The virtual microphone has no input ports after 5 seconds: is a session manager "
                         "(WirePlumber) running?");
            }
        }

        void say(const std::string &line)
        {
            if (m_phase == phase::surveying)
            {
                m_held.push_back(line);
            }
            else
            {
                output.line(line);
            }
        }

        void createMicrophone()
        {
            const pipewire::properties props{
                {"node.name", microphone_name},
                {"node.description", microphoneDescription(m_target)},
                {"media.class", "Audio/Source/Virtual"},
                {"factory.name", "support.null-audio-sink"},
                {"audio.channels", "2"},
                {"audio.position", "FL,FR"},
            };
            m_request =
                m_core.create<pipewire::proxy>("adapter", props, pipewire::node::type,
                                               pipewire::node::version, pipewire::update_strategy::none);
            m_phase = phase::creating;
            for (const auto &line : m_held)
            {
                output.line(line);
            }
            m_held.clear();
            // The creation went out before this sync, so its answer comes before the done.
            ask();
        }

        // A target that names nothing at first is often a name typed in the wrong case, or
        // the name of a program that has not started playing yet: say so once, on standard
        // error, and wait for it all the same.
        void hintIfNothingMatches()
        {
            std::vector<stream_names> playing;
            for (const auto &[id, node] : nodes)
            {
                if (node.target)
                {
                    return;
                }
                if (node.stream)
                {
                    playing.push_back(node.names);
                }
            }
            complain(noMatchHint(m_target, playing));
        }

        // A link into an input of the microphone went: that makes room for one refused link into
        // it, the one refused longest ago, tried again at the next done. A refusal announces no link, so it
        // cannot bring itself about again, and one removal never sets off more than one retry.
        void retryRefused(unsigned int input)
        {
            if (retryOldestRefusal(input))
            {
                ask();
            }
        }

        // The removed id may be one of the mode's links, removed by another client: its port,
        // still there, is linked again at once the first time and after a growing wait when
        // that goes on. A link whose result has not been read yet has no id here; its proxy
        // is marked removed by then, and collectLinks does the same for it.
        void linkAgainIfOurs(std::uint32_t id)
        {
            for (auto &[port_id, port] : ports)
            {
                for (auto &to : port.legs)
                {
                    const bool held = to.status == port_record::state::linked ||
                                      to.status == port_record::state::negotiating;
                    const auto *ours = linkOf(to);
                    if (held && ours && ours->id() == id)
                    {
                        removedByOther(to, leg_record::clock::now());
                        if (to.status == port_record::state::unlinked)
                        {
                            ask();
                        }
                        armRetries();
                        return;
                    }
                }
            }
        }

        // Arms the timer for the next link that waits out its backoff, if any.
        void armRetries()
        {
            std::optional<leg_record::clock::time_point> next;
            for (const auto &[id, port] : ports)
            {
                for (const auto &to : port.legs)
                {
                    if (to.status == port_record::state::waiting && (!next || to.retry_at < *next))
                    {
                        next = to.retry_at;
                    }
                }
            }
            if (next)
            {
                m_retry.start(std::max(std::chrono::nanoseconds{1}, *next - leg_record::clock::now()));
            }
            else
            {
                m_retry.stop();
            }
        }

        void retryWaiting()
        {
            const auto now = leg_record::clock::now();
            bool any = false;
            for (auto &[id, port] : ports)
            {
                for (auto &to : port.legs)
                {
                    if (to.status == port_record::state::waiting && to.retry_at <= now)
                    {
                        to.status = port_record::state::unlinked;
                        any = true;
                    }
                }
            }
            if (any)
            {
                ask();
            }
            armRetries();
        }

        // Follows a link that is still negotiating until judge() settles it.
        void follow(unsigned int port_id, std::size_t leg, const pipewire::link &link)
        {
            auto &to = ports.at(port_id).legs.at(leg);
            auto &events = to.trying->events.emplace(link);
            events.on<pipewire::link_event::state>(
                [this, port_id, leg](pw_link_state state, const std::string &error)
                { linkStateChanged(port_id, leg, state, error); });
        }

        void linkStateChanged(unsigned int port_id, std::size_t leg, pw_link_state state,
                              const std::string &error)
        {
            auto port = ports.find(port_id);
            if (port == ports.end() || port->second.legs.at(leg).status != port_record::state::negotiating)
            {
                return;
            }
            // May destroy this listener with the link: the call is its last use.
            judge(m_target, port_id, port->second.legs.at(leg), state, error);
        }

        // Sends a sync unless one is outstanding: its done comes after the answers to
        // everything sent so far.
        void ask()
        {
            if (m_deferring)
            {
                m_wanted = true;
                return;
            }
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
            m_pending_number = ++m_sent;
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

        // Drops a port; its link requests still in flight go with it, and take their links along.
        static void forget(std::map<unsigned int, port_record>::iterator it) { ports.erase(it); }

        void takeInput(unsigned int id, bool left)
        {
            (left ? virt_fl : virt_fr) = id;
            if (virt_fl && virt_fr)
            {
                // Its inputs are there: nothing is left to say about them.
                m_ports_limit.stop();
            }
        }

        // One of the microphone's inputs went. Its links went with it, and on some daemons the
        // input is never announced again: the run ends, as for a removed microphone, so that
        // whatever supervises the tool makes a new one. The microphone's own removal comes
        // with its ports', before the next done, and then says what happened.
        void loseInput(std::uint32_t id)
        {
            m_lost_input = id == virt_fl ? "FL" : "FR";
            ask();
        }

        // Two instances that start together both find the name free and both create a
        // microphone. Each gives way to one of a lower id, whenever it learns of it: exactly
        // one, the lowest, stays.
        bool givesWay()
        {
            if (!m_microphone)
            {
                return false;
            }
            for (const auto &[id, node] : nodes)
            {
                if (id < m_microphone->id() && node.name == microphone_name)
                {
                    stop("A virtual microphone named " + microphone_name + " already exists");
                    return true;
                }
            }
            return false;
        }

        // The microphone's id is known now: its inputs that were announced before move to
        // virt_fl and virt_fr, its outputs go (it never feeds itself), and so do the inputs
        // of other nodes of its name.
        void adoptMicrophone()
        {
            const unsigned int mic = m_microphone->id();
            for (auto it = ports.begin(); it != ports.end();)
            {
                auto next = std::next(it);
                const auto &port = it->second;
                if (port.node == mic)
                {
                    if (!port.output)
                    {
                        takeInput(it->first, port.channel == "FL");
                    }
                    forget(it);
                }
                else if (!port.output)
                {
                    forget(it);
                }
                it = next;
            }
        }

        // Whether the target names the node now; a stream that comes to be named has its ports
        // bound, so that their channels are followed.
        void judgeNode(unsigned int id, node_record &node)
        {
            const bool was = node.target;
            node.target = node.stream && namesStream(node.names, m_target);
            if (node.target && !was)
            {
                for (auto &[port_id, port] : ports)
                {
                    if (port.node == id && port.output)
                    {
                        bindPort(port_id, port);
                    }
                }
            }
            if (node.target != was)
            {
                ask();
            }
        }

        void addNode(const pipewire::global_view &global)
        {
            node_record node;
            node.name = valueOf(global.props, "node.name");
            // The announcement carries a few properties only: the names it has stand until the
            // node's own description comes.
            if (auto names = streamNames(global.props))
            {
                node.stream = true;
                node.names = std::move(*names);
                node.target = namesStream(node.names, m_target);
                m_nodes_to_bind.push_back(global.id);
                ask();
            }
            say("Added  : " + escapeControls(node.name));
            const bool twin = node.name == microphone_name;
            // An id is announced again only after its removal; a record left anyway is replaced.
            nodes.erase(global.id);
            nodes.emplace(global.id, std::move(node));
            if (twin)
            {
                givesWay();
            }
        }

        // A stream's description: its names, whether it is the target's now, and, once, the
        // subscription to its Format.
        // Info: the node's description as bound (node_info) or as its listener reads it in
        // place (node_info_view).
        template <typename Info> void describeNode(unsigned int id, const Info &info)
        {
            auto it = nodes.find(id);
            if (it == nodes.end())
            {
                return;
            }
            auto &node = it->second;
            if ((info.change_mask & PW_NODE_CHANGE_MASK_PARAMS) != 0)
            {
                const bool listed =
                    std::any_of(info.params.begin(), info.params.end(),
                                [](pipewire::param_info param) { return param.id == SPA_PARAM_Format; });
                if (listed != node.format_listed)
                {
                    node.format_listed = listed;
                    ask();
                }
            }
            // A description whose properties did not change leaves them out.
            if ((info.change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0)
            {
                return;
            }
            if (auto names = streamNames(info.props))
            {
                node.name = names->node;
                node.names = std::move(*names);
            }
            judgeNode(id, node);
        }

        void formatOf(unsigned int id, std::uint32_t param, const pipewire::spa::pod &format)
        {
            auto it = nodes.find(id);
            if (param != SPA_PARAM_Format || it == nodes.end())
            {
                return;
            }
            auto played = playedChannels(format);
            if (played != it->second.played || !it->second.format_received)
            {
                it->second.played = std::move(played);
                it->second.format_received = true;
                ask();
            }
        }

        // Reads the bindings of the streams answered by the done of sync number answered, and
        // asks for their Format; true when one is still to be answered.
        bool collectNodes(std::uint64_t answered)
        {
            bool waiting = false;
            for (auto it = nodes.begin(); it != nodes.end();)
            {
                auto next = std::next(it);
                const unsigned int id = it->first;
                auto &node = it->second;
                if (node.binding.valid() && node.bound_after < answered)
                {
                    auto bound = node.binding.get();
                    node.binding = {};
                    if (!bound.has_value() || bound->removed())
                    {
                        // Gone before it could be bound: its removal follows, or came.
                        node.target = false;
                        node.stream = false;
                        it = next;
                        continue;
                    }
                    node.events.emplace(*bound);
                    node.events->on<pipewire::node_event::described>(
                        [this, id](const pipewire::node_info_view &info) { describeNode(id, info); });
                    node.events->on<pipewire::node_event::param>(
                        [this, id](int, std::uint32_t param, std::uint32_t, std::uint32_t,
                                   const pipewire::spa::pod &format) { formatOf(id, param, format); });
                    bound->subscribe_params({SPA_PARAM_Format});
                    node.format_asked = true;
                    node.format_after = m_sent;
                    // Its description is read here, and then followed by the listener: only the
                    // proxy is kept.
                    describeNode(id, bound->info());
                    node.bound.emplace(std::move(static_cast<pipewire::proxy &>(*bound)));
                }
                else if (node.format_asked && !node.format_known && node.format_after < answered)
                {
                    // What there is of its Format has come; without one, every port is linked.
                    node.format_known = true;
                }
                waiting = waiting || node.binding.valid() || (node.format_asked && !node.format_known);
                it = next;
            }
            return waiting;
        }

        // Binds a port of a stream the target names, so that a change of its channel is seen:
        // in its turn (bindSome).
        void bindPort(unsigned int id, port_record &port)
        {
            if (port.binding.valid() || port.bound)
            {
                return;
            }
            m_ports_to_bind.push_back(id);
            ask();
        }

        // Asks for the next bindings in line, so that at most bindings_at_once are in flight.
        // An id whose record went, or was bound meanwhile, is passed over. True when it asked
        // for any (their answers come with the done of a sync sent after this) or some wait
        // their turn.
        bool bindSome()
        {
            if (m_nodes_to_bind.empty() && m_ports_to_bind.empty())
            {
                return false;
            }
            auto unanswered = [](const auto &entry) { return entry.second.binding.valid(); };
            auto in_flight = static_cast<std::size_t>(std::count_if(nodes.begin(), nodes.end(), unanswered) +
                                                      std::count_if(ports.begin(), ports.end(), unanswered));
            bool asked = false;
            while (in_flight < bindings_at_once && !m_nodes_to_bind.empty())
            {
                const unsigned int id = m_nodes_to_bind.front();
                m_nodes_to_bind.pop_front();
                auto it = nodes.find(id);
                if (it == nodes.end() || !it->second.stream || it->second.binding.valid() || it->second.bound)
                {
                    continue;
                }
                it->second.binding = m_registry.bind<pipewire::node>(id, pipewire::update_strategy::none);
                it->second.bound_after = m_sent;
                ++in_flight;
                asked = true;
            }
            while (in_flight < bindings_at_once && !m_ports_to_bind.empty())
            {
                const unsigned int id = m_ports_to_bind.front();
                m_ports_to_bind.pop_front();
                auto it = ports.find(id);
                if (it == ports.end() || it->second.binding.valid() || it->second.bound)
                {
                    continue;
                }
                auto owner = nodes.find(it->second.node);
                if (owner == nodes.end() || !owner->second.target)
                {
                    // Its stream is no longer the target's: bound again once it is.
                    continue;
                }
                it->second.binding = m_registry.bind<pipewire::port>(id, pipewire::update_strategy::none);
                it->second.bound_after = m_sent;
                ++in_flight;
                asked = true;
            }
            return asked || !m_nodes_to_bind.empty() || !m_ports_to_bind.empty();
        }

        // Whether every stream known has been described (or is gone), so that the hint reads the
        // names of their descriptions.
        bool streamsDescribed() const
        {
            return m_nodes_to_bind.empty() &&
                   std::none_of(nodes.begin(), nodes.end(),
                                [](const auto &entry) { return entry.second.binding.valid(); });
        }

        // Info: port_info as bound, or port_info_view as the listener reads it in place.
        template <typename Info> void channelOf(unsigned int id, const Info &info)
        {
            auto it = ports.find(id);
            // A description whose properties did not change leaves them out.
            if (it == ports.end() || (info.change_mask & PW_PORT_CHANGE_MASK_PROPS) == 0)
            {
                return;
            }
            const std::string_view channel = valueOf(info.props, "audio.channel");
            if (channel != it->second.channel)
            {
                it->second.channel = channel;
                ask();
            }
        }

        bool collectPorts(std::uint64_t answered)
        {
            bool waiting = false;
            for (auto &[id, port] : ports)
            {
                if (!port.binding.valid())
                {
                    continue;
                }
                if (port.bound_after >= answered)
                {
                    waiting = true;
                    continue;
                }
                auto bound = port.binding.get();
                port.binding = {};
                if (!bound.has_value() || bound->removed())
                {
                    continue;
                }
                port.events.emplace(*bound);
                port.events->on<pipewire::port_event::described>(
                    [this, id = id](const pipewire::port_info_view &info) { channelOf(id, info); });
                channelOf(id, bound->info());
                port.bound.emplace(std::move(static_cast<pipewire::proxy &>(*bound)));
            }
            return waiting;
        }

        void addPort(const pipewire::global_view &global)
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

            // Only audio is linked into the microphone: not the MIDI ports of a matching node.
            if (port->output && !namesAudio(valueOf(global.props, "format.dsp")))
            {
                return;
            }
            if (m_microphone)
            {
                if (port->node == m_microphone->id())
                {
                    if (!port->output)
                    {
                        takeInput(global.id, port->channel == "FL");
                        ask();
                    }
                    // Its own outputs would feed it back into itself, whatever the target.
                    return;
                }
                if (!port->output || !owner->second.stream)
                {
                    return;
                }
            }
            else if (port->output ? !owner->second.stream : owner->second.name != microphone_name)
            {
                // Until the first done the microphone's id is not known, but its name is.
                return;
            }

            port_record record;
            record.node = port->node;
            record.output = port->output;
            record.channel = port->channel;
            // An id is announced again only after its removal; should a record be left
            // anyway, its request in flight is still read.
            if (auto stale = ports.find(global.id); stale != ports.end())
            {
                forget(stale);
            }
            auto &added = ports.emplace(global.id, std::move(record)).first->second;
            if (added.output && owner->second.target)
            {
                bindPort(global.id, added);
            }
            ask();
        }

        // Where the link of that id is in links, or would be.
        static std::vector<link_seen>::iterator seenLink(unsigned int id)
        {
            return std::lower_bound(links.begin(), links.end(), id,
                                    [](const link_seen &seen, unsigned int key) { return seen.id < key; });
        }

        void addLink(const pipewire::global_view &global)
        {
            const auto input = parseId(valueOf(global.props, "link.input.port"));
            auto at = seenLink(global.id);
            if (at != links.end() && at->id == global.id)
            {
                at->input_port = input;
            }
            else
            {
                links.insert(at, link_seen{global.id, input});
            }
        }

      public:
        microphone_mode(pipewire::main_loop &loop, pipewire::core &core, pipewire::registry &registry,
                        std::string target)
            : m_loop(loop), m_core(core), m_registry(registry), m_target(std::move(target))
        {
            // The registry was made before this sync: its done comes after the announcements
            // of everything that exists.
            ask();
            m_survey_limit.start(std::chrono::seconds(10));
        }

        [[nodiscard]] const std::optional<std::string> &failure() const { return m_failure; }

        // Read in place: only what the tables keep is copied out of it.
        void announced(const pipewire::global_view &global)
        {
            if (global.type == pipewire::node::type)
            {
                addNode(global);
            }
            else if (global.type == pipewire::port::type)
            {
                addPort(global);
            }
            else if (global.type == pipewire::link::type)
            {
                addLink(global);
            }
        }

        void removed(std::uint32_t id)
        {
            if (m_microphone && id == m_microphone->id())
            {
                // Another client removed it: the same end as a lost daemon, so that whatever
                // supervises the tool can start it again. It is reported like any node.
                if (auto node = nodes.find(id); node != nodes.end())
                {
                    say("Removed: " + escapeControls(node->second.name));
                    nodes.erase(node);
                }
                stop("The virtual microphone was removed");
                return;
            }
            if (id == virt_fl || id == virt_fr)
            {
                loseInput(id);
                return;
            }
            if (auto link = seenLink(id); link != links.end() && link->id == id)
            {
                const auto input = link->input_port;
                const bool into_microphone = input && (input == virt_fl || input == virt_fr);
                links.erase(link);
                if (dropped_links.erase(id) != 0)
                {
                    // The mode destroyed it itself, as it had failed: it held no room.
                    return;
                }
                linkAgainIfOurs(id);
                if (into_microphone)
                {
                    retryRefused(*input);
                }
                return;
            }
            if (auto node = nodes.find(id); node != nodes.end())
            {
                say("Removed: " + escapeControls(node->second.name));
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
            const std::uint64_t answered = m_pending_number;
            // The links are requested at the end of a done, and the next sync must follow them:
            // a sync asked for on the way is sent only then.
            m_deferring = true;
            struct sync_at_end
            {
                microphone_mode &mode;
                explicit sync_at_end(microphone_mode &mode) : mode(mode) {}
                sync_at_end(const sync_at_end &) = delete;
                sync_at_end &operator=(const sync_at_end &) = delete;
                ~sync_at_end()
                {
                    mode.m_deferring = false;
                    if (std::exchange(mode.m_wanted, false))
                    {
                        mode.ask();
                    }
                }
            } at_end{*this};
            if (m_lost_input)
            {
                stop("The virtual microphone lost its input " + *m_lost_input);
                return;
            }
            // What was asked for before this sync has been answered: the bindings and the
            // Formats first, so that the names and channels are known when the links are judged.
            const bool nodes_waiting = collectNodes(answered);
            const bool ports_waiting = collectPorts(answered);
            const bool waiting = nodes_waiting || ports_waiting;

            if (m_phase == phase::surveying)
            {
                m_survey_limit.stop();
                for (const auto &[node_id, name] : nodes)
                {
                    if (name.name == microphone_name)
                    {
                        stop("A virtual microphone named " + microphone_name + " already exists");
                        return;
                    }
                }
                createMicrophone();
                return;
            }
            if (m_phase == phase::creating)
            {
                auto made = m_request.get();
                if (!made.has_value())
                {
                    stop(std::string{"Failed to create the virtual microphone: "} + made.error().what() +
                         " (" + spa_strerror(made.error().res()) + ")");
                    return;
                }
                if (made->removed())
                {
                    // Removed by another client before its creation was answered.
                    stop("The virtual microphone was removed");
                    return;
                }
                m_microphone.emplace(std::move(*made));
                m_phase = phase::running;
                if (givesWay())
                {
                    return;
                }
                adoptMicrophone();
                if (!virt_fl || !virt_fr)
                {
                    m_ports_limit.start(std::chrono::seconds(5));
                }
                m_hint_due = true;
            }
            if (m_hint_due && streamsDescribed())
            {
                // The streams that played before the creation went out are described by now.
                m_hint_due = false;
                hintIfNothingMatches();
            }

            collectLinks(m_target, [this](unsigned int port, std::size_t leg, const pipewire::link &link)
                         { follow(port, leg, link); });
            const bool linking = link(m_target, m_core);
            // The next bindings go out after the links, so that the daemon makes the links first.
            const bool binding = bindSome();
            if (linking || binding || waiting)
            {
                ask();
            }
            // Links removed before their result came may wait out a backoff now.
            armRetries();
        }

        // The tables hold proxies of the mode's core: they go before it does. Requests still
        // in flight go unread and unreported, with their proxies.
        void release()
        {
            ports.clear();
            nodes.clear();
            links.clear();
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
    output.attach(loop);
    errors.attach(loop);

    microphone_mode mode(loop, core, registry, std::move(target));

    auto core_events = core.listen<pipewire::core_listener>();
    core_events.on<pipewire::core_event::done>([&mode](std::uint32_t id, int seq) { mode.done(id, seq); });
    auto registry_events = registry.listen<pipewire::registry_listener>();
    registry_events.on<pipewire::registry_event::announced>([&mode](const pipewire::global_view &global)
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
    // The last lines (a "Removed" line, say) and the message still reach a reader that is slow
    // but reads; a reader that is stuck holds up the end by a second for each output at most.
    complain(message);
    output.detach(std::chrono::seconds(1));
    errors.detach(std::chrono::seconds(1));
    std::exit(EXIT_FAILURE);
}
