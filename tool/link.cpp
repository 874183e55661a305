#include <cstddef>
#include <string>
#include <utility>

#include <tolvane/core.hpp>
#include <tolvane/link.hpp>

#include "microphone.hpp"

bool link(pipewire::core &core)
{
    if (!virt_fl || !virt_fr)
    {
        return false;
    }
    bool requested = false;
    for (auto &[id, port] : ports)
    {
        if (!port.output)
        {
            continue;
        }
        for (std::size_t leg = 0; leg < port.legs.size(); ++leg)
        {
            auto &to = port.legs[leg];
            const bool left = leg == 0;
            if (!feeds(port.to, left) || to.status != port_record::state::unlinked)
            {
                continue;
            }
            to.input = left ? *virt_fl : *virt_fr;
            to.request = core.create_simple<pipewire::link>(to.input, id, pipewire::update_strategy::none);
            to.status = port_record::state::requested;
            requested = true;
        }
    }
    return requested;
}

void collectLinks(const std::string &target)
{
    for (auto &[id, port] : ports)
    {
        for (auto &to : port.legs)
        {
            if (to.status != port_record::state::requested)
            {
                continue;
            }
            auto made = to.request.get();
            if (made.has_value() && made->removed())
            {
                // Another client destroyed the link before its result came: the walk that
                // follows this asks for it again, once for each such removal, as for a linked
                // port.
                to.status = port_record::state::unlinked;
                continue;
            }
            const std::string head = "Link   : " + target + ":" + std::to_string(id) + " -> ";
            if (made.has_value())
            {
                to.link.emplace(std::move(*made));
                to.status = port_record::state::linked;
                output.line(head + std::to_string(to.input));
            }
            else
            {
                to.status = port_record::state::refused;
                output.line(head + "failed: " + made.error().what());
            }
        }
    }
}
