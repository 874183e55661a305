/*
 * Builds jq filters as text and runs them over pw-dump, so that selections made by objects_of()
 * can be nested in the filters that count objects or read an id.
 */
#include "dump.hpp"

#include <string>

#include "session.hpp"
#include "text.hpp"

namespace test_support
{
    std::string dumped(const std::string &filter)
    {
        return output_of("pw-dump | jq -r " + shell_quoted(filter));
    }

    std::string objects_of(const std::string &interface)
    {
        return ".[] | select(.type == \"PipeWire:Interface:" + interface + "\")";
    }

    std::string objects_of(const std::string &interface, const std::string &key, const std::string &value)
    {
        // Key and value are pasted in verbatim, so neither may hold a double quote or a backslash.
        return objects_of(interface) + " | select(.info.props[\"" + key + "\"] == \"" + value + "\")";
    }

    std::optional<std::size_t> dumped_count(const std::string &selection)
    {
        const auto result =
            run("pw-dump 2>/dev/null | jq -r " + shell_quoted("[" + selection + "] | length"));
        const auto count = trimmed(result.out);
        // stoul alone would read "12x" as 12, so anything but plain digits is turned away first.
        if (result.status != 0 || count.empty() || count.find_first_not_of("0123456789") != std::string::npos)
        {
            return std::nullopt;
        }
        return static_cast<std::size_t>(std::stoul(count));
    }

    std::optional<std::uint32_t> dumped_id(const std::string &selection)
    {
        // Collecting the matches in an array lets jq count them: one match prints its id, while
        // none or several print nothing, which becomes nullopt below.
        const auto id =
            trimmed(dumped("[" + selection + " | .id] | if length == 1 then .[0] else empty end"));
        if (id.empty())
        {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(std::stoul(id));
    }

    std::optional<std::uint32_t> dumped_node_id(const std::string &node_name)
    {
        return dumped_id(objects_of("Node", "node.name", node_name));
    }
} // namespace test_support
