#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace test_support
{
    // What jq's filter makes of pw-dump's view of the session, raw (jq -r). Fails the current
    // test when pw-dump or jq fails.
    std::string dumped(const std::string &filter);

    // A jq filter for the objects of one interface type ("Node", "Client", ...).
    std::string objects_of(const std::string &interface);
    // A jq filter for the objects of that type whose props hold key = value.
    std::string objects_of(const std::string &interface, const std::string &key, const std::string &value);

    // How many objects a filter such as objects_of(...) selects; none when pw-dump or jq
    // fails, as an object that vanishes during the dump can make it. For polls, which read
    // again: no failure is added.
    std::optional<std::size_t> dumped_count(const std::string &selection);

    // The id of the one object a filter such as objects_of(...) selects; none when it selects
    // no object or several.
    std::optional<std::uint32_t> dumped_id(const std::string &selection);
    // The id of the one node with that node.name.
    std::optional<std::uint32_t> dumped_node_id(const std::string &node_name);
} // namespace test_support
