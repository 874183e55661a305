#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <tolvane/core.hpp>
#include <tolvane/link.hpp>
#include <tolvane/port.hpp>

#include "microphone.hpp"
#include "tool.hpp"

std::set<unsigned int> linking;
std::set<unsigned int> lost;

namespace
{

    // Whether the port is an output of a known node whose "node.name" contains the target.
    bool wanted(const pipewire::port_info &info, const std::string &target)
    {
        if (info.direction == PW_DIRECTION_INPUT)
        {
            return false;
        }
        auto node_id = info.props.find("node.id");
        if (node_id == info.props.end())
        {
            return false;
        }
        auto owner = parseId(node_id->second);
        if (!owner)
        {
            return false;
        }
        auto node = nodes.find(*owner);
        if (node == nodes.end())
        {
            return false;
        }
        return valueOf(node->second.info().props, "node.name").find(target) != std::string::npos;
    }
} // namespace

void link(const std::string &target, pipewire::core &core)
{
    // Every link creation runs the loop, and nested handlers may add or erase ports meanwhile:
    // no iterator is kept across it, the walk goes on after the last id it visited.
    std::optional<unsigned int> last;
    while (core.connected() && virt_fl && virt_fr)
    {
        auto it = last ? ports.upper_bound(*last) : ports.begin();
        if (it == ports.end())
        {
            return;
        }
        const unsigned int id = it->first;
        last = id;

        if (links.count(id) != 0 || refused.count(id) != 0 || linking.count(id) != 0)
        {
            continue;
        }
        // Read before the round trip below, which may erase the port.
        const auto &info = it->second.info();
        if (!wanted(info, target))
        {
            continue;
        }

        const bool left = valueOf(info.props, "audio.channel") == "FL";
        const std::uint32_t input = (left ? virt_fl : virt_fr)->info().id;

        output.begin("Link   : " + target + ":" + std::to_string(id) + " -> ");
        linking.insert(id);
        auto created = core.create_simple<pipewire::link>(input, id, pipewire::update_strategy::sync).get();
        linking.erase(id);

        // The port may have been removed during the round trip: then nothing is kept for it,
        // and a port announced anew under the same id meanwhile is visited next.
        const bool removed = lost.erase(id) != 0;
        const bool still_there = !removed && ports.count(id) != 0;
        if (removed && ports.count(id) != 0)
        {
            last = id == 0 ? std::nullopt : std::optional<unsigned int>{id - 1};
        }
        if (!created.has_value())
        {
            output.end(std::string{"failed: "} + created.error().what());
            if (still_there)
            {
                refused.insert(id);
            }
            continue;
        }
        if (still_there)
        {
            // Should a link for this port already be stored, it stays and the new one is
            // released when created goes out of scope.
            links.try_emplace(id, std::move(*created));
        }
        output.end(std::to_string(input));
    }
}
