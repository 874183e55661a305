#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace test_support
{
    // Properties as key and value, in the order given.
    using property_list = std::vector<std::pair<std::string, std::string>>;

    // A stereo (FL, FR) playback stream of this process with the properties given, routed by
    // the session manager like any application's; it plays silence. Its properties change
    // while it lives, as a player's do when the song or the tab changes: the daemon's node
    // gets the new values, the registry's announcement keeps the old ones. Values may be far
    // longer than a command line takes (pw-play's --properties is one argument).
    class changing_stream
    {
        struct impl;
        std::unique_ptr<impl> m_impl;

      public:
        explicit changing_stream(const property_list &properties);
        ~changing_stream();
        changing_stream(const changing_stream &) = delete;
        changing_stream &operator=(const changing_stream &) = delete;

        // pw_stream_update_properties with these keys and values.
        void update(const property_list &properties);
    };

    // A node of this process (a pw_filter) that says it is a playback stream (media.class
    // "Stream/Output/Audio"), with the node properties given and one audio output port
    // ("32 bit float mono audio") of the channel given. The port's properties change while
    // it lives.
    class changing_port_node
    {
        struct impl;
        std::unique_ptr<impl> m_impl;

      public:
        changing_port_node(const property_list &properties, const std::string &channel);
        ~changing_port_node();
        changing_port_node(const changing_port_node &) = delete;
        changing_port_node &operator=(const changing_port_node &) = delete;

        // pw_filter_update_properties on the port with these keys and values.
        void update_port(const property_list &properties);
    };
} // namespace test_support
