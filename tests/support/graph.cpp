/*
 * Takes a picture of the PipeWire graph by running pw-dump through a jq filter that prints one
 * record per object, then answers questions about names, ports and links from that picture alone.
 * snapshot() splits the records with fields() and number() and fills the containers; the member
 * functions search those and ask the daemon nothing. To wait for a state, graph_reaches() takes
 * fresh snapshots until a predicate holds and keeps the last one for the failure text made by
 * describe(). A graph does not update itself, so a later state needs another snapshot.
 */
#include "graph.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "session.hpp"

namespace test_support
{
    namespace
    {
        // One tab-separated line per node, port and link.
        const char *const dump_filter =
            R"(.[] | if .type == "PipeWire:Interface:Node" then)"
            R"( ["N", .id, (.info.props["node.name"] // ""), (.info.props["media.class"] // "")])"
            R"( elif .type == "PipeWire:Interface:Port" then)"
            R"( ["P", .id, (.info.props["node.id"] // -1), .info.direction,)"
            R"( (.info.props["audio.channel"] // ""), (.info.props["port.name"] // "")])"
            R"( elif .type == "PipeWire:Interface:Link" then)"
            R"( ["L", .id, .info["output-port-id"], .info["input-port-id"], (.info.state // ""),)"
            R"( (.info.error // "")])"
            R"( else empty end | map(tostring) | join("\u001f"))";

        // Splits a record at the 0x1f characters the filter joins with. Empty fields must survive,
        // because snapshot() recognises records partly by their field count.
        std::vector<std::string> fields(const std::string &line)
        {
            std::vector<std::string> result;
            std::string field;
            std::istringstream in(line);
            while (std::getline(in, field, '\x1f'))
            {
                result.push_back(field);
            }
            // getline reports no empty field after a final separator. A link without an error ends
            // in one, so it would yield five fields instead of six and be dropped without this.
            if (!line.empty() && line.back() == '\x1f')
            {
                result.emplace_back();
            }
            return result;
        }

        // Throws when the text does not start with a number, such as the "null" jq prints for a
        // missing id; snapshot() catches that.
        std::uint32_t number(const std::string &text)
        {
            return static_cast<std::uint32_t>(std::stoul(text));
        }
    } // namespace

    std::optional<graph::node> graph::node_named(const std::string &name) const
    {
        std::optional<node> found;
        for (const auto &[id, n] : nodes)
        {
            if (n.name == name)
            {
                // A second match makes the name ambiguous, so the search gives up rather than pick
                // one of the two.
                if (found)
                {
                    return std::nullopt;
                }
                found = n;
            }
        }
        return found;
    }

    std::vector<graph::port> graph::ports_of(std::uint32_t node, bool output) const
    {
        std::vector<port> result;
        // The map is keyed by id, so walking it is what puts the result in id order.
        for (const auto &[id, p] : ports)
        {
            if (p.node == node && p.output == output)
            {
                result.push_back(p);
            }
        }
        return result;
    }

    std::optional<graph::port> graph::port_of(std::uint32_t node, bool output,
                                              const std::string &channel) const
    {
        // If several ports share the channel, the one with the lowest id is returned.
        for (const auto &p : ports_of(node, output))
        {
            if (p.channel == channel)
            {
                return p;
            }
        }
        return std::nullopt;
    }

    std::vector<graph::link> graph::links_into(std::uint32_t node) const
    {
        std::vector<link> result;
        for (const auto &l : links)
        {
            // Links hold only port ids, so the node is found through the port. A link whose input
            // port is not in the snapshot belongs to no known node and is left out.
            auto in = ports.find(l.input_port);
            if (in != ports.end() && in->second.node == node)
            {
                result.push_back(l);
            }
        }
        return result;
    }

    std::vector<graph::link> graph::links_from(std::uint32_t port) const
    {
        std::vector<link> result;
        std::copy_if(links.begin(), links.end(), std::back_inserter(result),
                     [port](const link &l) { return l.output_port == port; });
        return result;
    }

    std::size_t graph::links_between(const std::string &from, const std::string &to) const
    {
        auto source = node_named(from);
        auto sink = node_named(to);
        // A name carried by several nodes ends here too, since node_named() returns nothing for
        // it.
        if (!source || !sink)
        {
            return 0;
        }
        std::size_t count = 0;
        for (const auto &l : links_into(sink->id))
        {
            auto out = ports.find(l.output_port);
            // The links already end in the sink, so only the owner of the output port is left to
            // compare. Two links between the same pair of ports count as two.
            count += out != ports.end() && out->second.node == source->id ? 1 : 0;
        }
        return count;
    }

    // Looks the channel up in the two side sets, then among the low-frequency names; whatever
    // remains goes to both sides. "SL" gives {true, false}, "LFE" gives {false, false} and "FC"
    // gives {true, true}.
    downmix_side downmix_sides(const std::string &channel)
    {
        static const std::set<std::string> lefts{"FL",  "SL",  "RL",  "FLC", "FLW",  "TFL",
                                                 "TRL", "RLC", "FLH", "TSL", "TFLC", "BLC"};
        static const std::set<std::string> rights{"FR",  "SR",  "RR",  "FRC", "FRW",  "TFR",
                                                  "TRR", "RRC", "FRH", "TSR", "TFRC", "BRC"};
        if (lefts.count(channel) != 0)
        {
            return {true, false};
        }
        if (rights.count(channel) != 0)
        {
            return {false, true};
        }
        if (channel == "LFE" || channel == "LFE2" || channel == "LLFE" || channel == "RLFE")
        {
            return {false, false};
        }
        return {true, true};
    }

    bool graph::linked_by_side(const std::string &from, const std::string &to, std::size_t outputs) const
    {
        auto source = node_named(from);
        return source && linked_by_side(source->id, to, outputs);
    }

    // Compares, for each output port, the links found with those downmix_sides() expects. With
    // outputs = 2 and ports FL and FR, FL must link to the sink's FL input alone and FR to its FR
    // input alone; a missing, crossed or doubled link makes the result false. The state of a link
    // is not considered.
    bool graph::linked_by_side(std::uint32_t from, const std::string &to, std::size_t outputs) const
    {
        auto sink = node_named(to);
        if (!sink)
        {
            return false;
        }
        auto fl = port_of(sink->id, false, "FL");
        auto fr = port_of(sink->id, false, "FR");
        auto sides = ports_of(from, true);
        // Requiring the exact number of outputs keeps a node whose ports have only partly appeared
        // from passing on the ports seen so far.
        if (!fl || !fr || sides.size() != outputs)
        {
            return false;
        }
        for (const auto &p : sides)
        {
            const auto expected = downmix_sides(p.channel);
            bool to_fl = false;
            bool to_fr = false;
            // Links from this port to anything but the two inputs are ignored, so the source may
            // feed other nodes as well.
            for (const auto &l : links_from(p.id))
            {
                if (l.input_port == fl->id)
                {
                    // The flag is already set when a second link joins the same two ports, and
                    // each input may be fed only once.
                    if (to_fl)
                    {
                        return false;
                    }
                    to_fl = true;
                }
                else if (l.input_port == fr->id)
                {
                    if (to_fr)
                    {
                        return false;
                    }
                    to_fr = true;
                }
            }
            if (to_fl != expected.left || to_fr != expected.right)
            {
                return false;
            }
        }
        return true;
    }

    std::optional<graph> snapshot()
    {
        // The filter stands between single quotes in the shell command, so it must not contain a
        // single quote itself.
        auto dumped = run(std::string{"pw-dump 2>/dev/null | jq -r '"} + dump_filter + "'");
        if (dumped.status != 0)
        {
            return std::nullopt;
        }
        graph g;
        std::istringstream lines(dumped.out);
        std::string line;
        try
        {
            while (std::getline(lines, line))
            {
                auto f = fields(line);
                // Both the tag and the field count must fit. A node name holding a newline or 0x1f
                // breaks its record into the wrong number of fields, and the node is skipped.
                if (f.size() == 4 && f[0] == "N")
                {
                    g.nodes[number(f[1])] = graph::node{number(f[1]), f[2], f[3]};
                }
                else if (f.size() == 6 && f[0] == "P" && f[2] != "-1")
                {
                    g.ports[number(f[1])] =
                        graph::port{number(f[1]), number(f[2]), f[3] == "output", f[4], f[5]};
                }
                else if (f.size() == 6 && f[0] == "L")
                {
                    g.links.push_back(graph::link{number(f[1]), number(f[2]), number(f[3]), f[4], f[5]});
                }
            }
        }
        catch (const std::exception &)
        {
            // One unreadable number discards the whole snapshot, so callers do not see a graph
            // with a part left out because of it.
            return std::nullopt;
        }
        return g;
    }

    ::testing::AssertionResult graph_reaches(graph &seen, const std::function<bool(const graph &)> &check,
                                             std::chrono::milliseconds timeout)
    {
        // Tells a check that stayed false from a dump that never succeeded, which get different
        // failure messages.
        bool read = false;
        const bool held = wait_until(
            [&]
            {
                auto g = snapshot();
                if (!g)
                {
                    return false;
                }
                // Stored before the check runs, so seen holds the latest graph even when the check
                // fails. A failed dump leaves the earlier one in place.
                seen = std::move(*g);
                read = true;
                return check(seen);
            },
            timeout, std::chrono::milliseconds(50));
        if (held)
        {
            return ::testing::AssertionSuccess();
        }
        if (!read)
        {
            return ::testing::AssertionFailure() << "no pw-dump succeeded in " << timeout.count() << " ms";
        }
        return ::testing::AssertionFailure()
               << "still false after " << timeout.count() << " ms; the last pw-dump held:\n"
               << describe(seen);
    }

    // The predicate accepts any graph, so the first successful snapshot ends the wait. If none
    // succeeds within the default timeout, the result is an empty graph.
    graph current_graph()
    {
        graph g;
        (void)graph_reaches(g, [](const graph &) { return true; });
        return g;
    }

    std::string describe(const graph &g)
    {
        std::ostringstream out;
        for (const auto &[id, n] : g.nodes)
        {
            out << "node " << id << " " << n.name << " (" << n.media_class << ")\n";
            // Ports are listed beneath their node, so a port whose node is not in the snapshot
            // does not show up here, though its links do below.
            for (const auto &[pid, p] : g.ports)
            {
                if (p.node == id)
                {
                    out << "  port " << pid << (p.output ? " out " : " in  ") << p.channel << " " << p.name
                        << "\n";
                }
            }
        }
        for (const auto &l : g.links)
        {
            out << "link " << l.id << ": " << l.output_port << " -> " << l.input_port << " " << l.state
                << (l.error.empty() ? "" : " (" + l.error + ")") << "\n";
        }
        return out.str();
    }
} // namespace test_support
