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
        if (!port.output || port.status != port_record::state::unlinked)
        {
            continue;
        }
        port.input = port.left ? *virt_fl : *virt_fr;
        port.request = core.create_simple<pipewire::link>(port.input, id, pipewire::update_strategy::none);
        port.status = port_record::state::requested;
        requested = true;
    }
    return requested;
}

void collectLinks(const std::string &target)
{
    for (auto &[id, port] : ports)
    {
        if (port.status != port_record::state::requested)
        {
            continue;
        }
        auto made = port.request.get();
        if (made.has_value() && made->removed())
        {
            // Another client destroyed the link before its result came: the walk that follows
            // this asks for it again, once for each such removal, as for a linked port.
            port.status = port_record::state::unlinked;
            continue;
        }
        const std::string head = "Link   : " + target + ":" + std::to_string(id) + " -> ";
        if (made.has_value())
        {
            port.link.emplace(std::move(*made));
            port.status = port_record::state::linked;
            output.line(head + std::to_string(port.input));
        }
        else
        {
            port.status = port_record::state::refused;
            output.line(head + "failed: " + made.error().what());
        }
    }
}
