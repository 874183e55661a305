/*
 * Supplies what tests of the microphone mode share: a parser for the tool's output, questions to
 * ask a graph snapshot, and helpers that start, pause and outrun the tool. Waiting is done by
 * polling: a predicate gets a fresh snapshot or the whole output parsed anew, so it must tolerate
 * half-built states, such as a node without its ports. The link remover works differently,
 * reacting to registry events on a loop thread of its own and sharing its counts with the test
 * thread under that loop's lock. Helpers that assert with ASSERT_ end only themselves on failure,
 * so a caller has to check for a fatal failure before it goes on.
 */
#include "microphone.hpp"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <pipewire/pipewire.h>
#include <pipewire/thread-loop.h>
#include <signal.h>
#include <spa/utils/dict.h>

#include <gtest/gtest.h>

#include "streams.hpp"

namespace test_support
{
    // Holds the PipeWire objects in the order they are made. A constructor that throws halfway
    // leaves the later pointers null, and the destructor then releases just what exists.
    struct link_remover::impl
    {
        std::uint32_t node{};
        pw_thread_loop *loop = nullptr;
        pw_context *context = nullptr;
        pw_core *core = nullptr;
        pw_registry *registry = nullptr;
        spa_hook listener{};
        std::map<std::uint32_t, std::size_t> seen; // guarded by the loop's lock

        // Runs on the loop's thread with the loop's lock held, which is why it may touch seen
        // without locking. The registry also announces objects that existed before the listener,
        // so links already in place are counted and removed too.
        static void global(void *data, std::uint32_t id, std::uint32_t, const char *type, std::uint32_t,
                           const spa_dict *props)
        {
            auto *self = static_cast<impl *>(data);
            if (std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0 || props == nullptr)
            {
                return;
            }
            const char *input = spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE);
            const char *output = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_PORT);
            // Property values are text, so the node id is compared as text: node 57 matches "57".
            if (input == nullptr || output == nullptr || std::to_string(self->node) != input)
            {
                return;
            }
            // Counts announcements, not present links: an output port 42 that is linked again
            // after each removal, three times in all, has a count of 3.
            self->seen[static_cast<std::uint32_t>(std::stoul(output))]++;
            pw_registry_destroy(self->registry, id);
        }

        ~impl()
        {
            if (loop == nullptr)
            {
                return;
            }
            // Stopping joins the loop's thread, so no callback can run while the objects below go.
            // They go in reverse order of creation, each before the one it depends on, with the
            // loop last.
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
    };

    link_remover::link_remover(std::uint32_t node) : m_impl(std::make_unique<impl>())
    {
        pw_init(nullptr, nullptr);
        m_impl->node = node;
        m_impl->loop = pw_thread_loop_new("link-remover", nullptr);
        if (m_impl->loop == nullptr)
        {
            throw std::runtime_error("cannot make a loop for the link remover");
        }
        m_impl->context = pw_context_new(pw_thread_loop_get_loop(m_impl->loop), nullptr, 0);
        // A missing context leaves core null as well, so the one check below covers both failures.
        m_impl->core = m_impl->context ? pw_context_connect(m_impl->context, nullptr, 0) : nullptr;
        if (m_impl->core == nullptr)
        {
            throw std::runtime_error("the link remover cannot connect");
        }
        m_impl->registry = pw_core_get_registry(m_impl->core, PW_VERSION_REGISTRY, 0);
        // The listener keeps a pointer to this table instead of a copy, so it must outlive the
        // constructor; static storage sees to that.
        static const pw_registry_events events = []
        {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = impl::global;
            return e;
        }();
        pw_registry_add_listener(m_impl->registry, &m_impl->listener, &events, m_impl.get());
        // The thread starts last: until then no callback can run, so node, registry and the
        // listener are set up without the lock.
        if (pw_thread_loop_start(m_impl->loop) != 0)
        {
            throw std::runtime_error("cannot start the link remover's loop");
        }
    }

    // Defined here because unique_ptr can delete impl only where that type is complete.
    link_remover::~link_remover() = default;

    std::size_t link_remover::links_from(std::uint32_t output_port) const
    {
        // The loop's thread may be adding to the map, so even a lookup needs the lock. A port
        // never seen gives 0 and is not inserted.
        pw_thread_loop_lock(m_impl->loop);
        auto found = m_impl->seen.find(output_port);
        const std::size_t count = found == m_impl->seen.end() ? 0 : found->second;
        pw_thread_loop_unlock(m_impl->loop);
        return count;
    }

    std::vector<mode_output::link_line> mode_output::links_from(std::uint32_t output_port) const
    {
        std::vector<link_line> result;
        std::copy_if(links.begin(), links.end(), std::back_inserter(result),
                     [output_port](const link_line &line) { return line.output_port == output_port; });
        return result;
    }

    mode_output parse_mode_output(const std::string &out, const std::string &target)
    {
        // The target is matched literally, whatever characters it holds.
        const std::string quoted = std::regex_replace(target, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
        // For target "a.b" the quoted form is "a\.b". "Link   : a.b:42 -> 57" then fills groups 1
        // and 2, while "Link   : a.b:42 -> failed: busy" fills groups 1 and 3.
        const std::regex link_line("Link   : " + quoted + R"(:(\d+) -> (?:(\d+)|failed: (.+)))");
        const std::regex dropped_line(R"(Dropped: (\d+) lines?, output was not read)");

        mode_output result;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line))
        {
            // getline() sets eof on a line it read only when no newline ended it. Such a line is
            // not parsed even if it looks whole, since ":4" may be the start of ":42"; a later
            // poll sees it complete.
            if (in.eof())
            {
                // The text did not end in a newline: the last line is unfinished.
                result.malformed.push_back(line);
                break;
            }
            std::smatch match;
            if (line.rfind("Added  : ", 0) == 0)
            {
                // Both prefixes are 9 characters long, and the rest of the line is the name,
                // spaces included.
                result.added.push_back(line.substr(9));
            }
            else if (line.rfind("Removed: ", 0) == 0)
            {
                result.removed.push_back(line.substr(9));
            }
            else if (std::regex_match(line, match, link_line))
            {
                mode_output::link_line parsed;
                parsed.output_port = static_cast<std::uint32_t>(std::stoul(match[1]));
                if (match[2].matched)
                {
                    parsed.microphone_port = static_cast<std::uint32_t>(std::stoul(match[2]));
                }
                else
                {
                    parsed.failure = match[3];
                }
                result.links.push_back(parsed);
            }
            else if (std::regex_match(line, match, dropped_line))
            {
                result.dropped.push_back(std::stoul(match[1]));
            }
            else
            {
                result.malformed.push_back(line);
            }
        }
        return result;
    }

    std::optional<microphone_inputs> microphone_inputs_of(const graph &g)
    {
        auto mic = g.node_named(microphone_name);
        if (!mic)
        {
            return std::nullopt;
        }
        auto fl = g.port_of(mic->id, false, "FL");
        auto fr = g.port_of(mic->id, false, "FR");
        if (!fl || !fr)
        {
            return std::nullopt;
        }
        return microphone_inputs{mic->id, fl->id, fr->id};
    }

    bool has_microphone(const graph &g)
    {
        return microphone_inputs_of(g).has_value();
    }

    std::vector<graph::port> outputs_of(const graph &g, const std::string &node_name)
    {
        auto node = g.node_named(node_name);
        // A missing node and a node whose ports have not come yet both give an empty list.
        return node ? g.ports_of(node->id, true) : std::vector<graph::port>{};
    }

    std::size_t links_into_microphone(const graph &g)
    {
        auto mic = g.node_named(microphone_name);
        // Counts by node, so unlike links_into_microphone_from() it does not need both the FL and
        // FR inputs to be there.
        return mic ? g.links_into(mic->id).size() : 0;
    }

    std::vector<graph::link> links_into_microphone_from(const graph &g, std::uint32_t port)
    {
        std::vector<graph::link> result;
        auto mic = microphone_inputs_of(g);
        for (const auto &l : g.links_from(port))
        {
            if (mic && (l.input_port == mic->fl || l.input_port == mic->fr))
            {
                result.push_back(l);
            }
        }
        return result;
    }

    std::function<bool(const graph &)> feeds_microphone(const std::string &node_name, std::size_t outputs)
    {
        // Captures copies, because the predicate is used after this call has returned.
        return [node_name, outputs](const graph &g)
        { return g.linked_by_side(node_name, microphone_name, outputs); };
    }

    std::optional<std::uint32_t> tagged_node(const std::string &tag)
    {
        const auto found =
            run("pw-dump 2>/dev/null | jq -r '[.[] | select(.type == \"PipeWire:Interface:Node\" "
                "and .info.props[\"test.tag\"] == \"" +
                tag + "\") | .id] | if length == 1 then .[0] else empty end'");
        std::istringstream in(found.out);
        std::uint32_t id = 0;
        // The shell reports jq's status, not that of pw-dump. No match, several matches or an
        // empty dump print nothing, and the failed read turns that into no result.
        if (found.status != 0 || !(in >> id))
        {
            return std::nullopt;
        }
        return id;
    }

    std::unique_ptr<child_process> start_microphone_mode(const std::string &target)
    {
        graph g;
        // Without this wait, a microphone left over from before would satisfy the next one at
        // once. EXPECT_ is used because ASSERT_ cannot return from a function that has a result.
        EXPECT_TRUE(graph_reaches(g, [](const graph &g) { return !g.node_named(microphone_name); }))
            << "a microphone of an earlier run is still there";
        auto tool = std::make_unique<child_process>(std::vector<std::string>{tool_path(), target});
        EXPECT_TRUE(graph_reaches(g, has_microphone)) << "the microphone did not appear; the tool wrote:\n"
                                                      << tool->out() << tool->err();
        return tool;
    }

    // When the signal cannot be sent, m_held stays false and resume() sends nothing.
    held::held(pid_t pid) : m_pid(pid), m_held(::kill(pid, SIGSTOP) == 0) {}

    void held::resume()
    {
        if (m_held)
        {
            ::kill(m_pid, SIGCONT);
            // Makes a second call, such as the destructor's after an explicit resume(), do
            // nothing.
            m_held = false;
        }
    }

    bool wait_for_output(child_process &tool, const std::string &target,
                         const std::function<bool(const mode_output &)> &check,
                         std::chrono::milliseconds timeout)
    {
        // Each poll parses the output from its beginning, so check sees lines from before this
        // call as well.
        return wait_until([&] { return check(parse_mode_output(tool.out(), target)); }, timeout,
                          std::chrono::milliseconds(20));
    }

    bool was_added(const mode_output &out, const std::string &name)
    {
        return std::find(out.added.begin(), out.added.end(), name) != out.added.end();
    }

    std::string microphone_test::long_tone(int channels)
    {
        return tone_file(440, 30, channels);
    }

    void microphone_test::settle(child_process &tool, const std::string &target)
    {
        static int count = 0;
        // The number makes each name new, "settle-0", then "settle-1": with a repeated name, the
        // "Added" line of an earlier call would end the wait at once.
        const std::string name = "settle-" + std::to_string(count++);
        // An empty target is found at position 0 of every name, so it fails here.
        ASSERT_EQ(name.find(target), std::string::npos);
        auto stream = play(name, "Settle", long_tone());
        ASSERT_TRUE(
            wait_for_output(tool, target, [&](const mode_output &out) { return was_added(out, name); }))
            << tool.out();
    }

    void
    microphone_test::link_ahead_of_the_tool(const std::vector<std::pair<std::string, std::string>> &outputs,
                                            graph &seen)
    {
        // The pair {"player", "FL"} needs an FL output on player and an FL input on the
        // microphone. With no pairs this holds at once, even without a microphone.
        auto all_there = [&](const graph &g)
        {
            auto mic = g.node_named(microphone_name);
            for (const auto &[node_name, channel] : outputs)
            {
                auto node = g.node_named(node_name);
                if (!mic || !node || !g.port_of(node->id, true, channel) ||
                    !g.port_of(mic->id, false, channel))
                {
                    return false;
                }
            }
            return true;
        };
        // Ports come some time after their nodes, later on PipeWire 1.x than on 0.3.
        ASSERT_TRUE(graph_reaches(seen, all_there, std::chrono::seconds(30)));
        std::string command;
        for (const auto &[node_name, channel] : outputs)
        {
            // One pair gives "pw-link 'player:output_FL' MICROPHONE:input_FL 2>&1 && true", with
            // the microphone's node name in place of MICROPHONE. The chain stops at the first link
            // that fails, whose status and error text the assertion below then shows.
            command += "pw-link '" + node_name + ":output_" + channel + "' " + microphone_name + ":input_" +
                       channel + " 2>&1 && ";
        }
        const auto linked = run(command + "true");
        ASSERT_EQ(linked.status, 0) << linked.out;
    }
} // namespace test_support
