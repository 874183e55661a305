#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pipewire/port.h>

#include "export.hpp"
#include "listener.hpp"
#include "spa/dict.hpp"

namespace pipewire
{
    class core;
    class registry;

    /// One global a graph keeps: its announcement, and for bound kinds its description's
    /// properties, kept up to date.
    struct TOLVANE_EXPORT graph_object
    {
        std::uint32_t id{};          ///< The global id.
        std::string type;            ///< The interface, such as PW_TYPE_INTERFACE_Node.
        std::uint32_t version{};     ///< The interface version the daemon offers.
        std::uint32_t permissions{}; ///< This client's permissions on it (PW_PERM_*).
        /// The announcement's properties; for an object the graph binds, the full properties of
        /// its newest description (which hold more, such as a node's media.name and object.id).
        /// Kept in one block per object (see spa::owned_dict).
        spa::owned_dict props;

        /// The value of a property, or nothing when the object lacks it.
        [[nodiscard]] std::optional<std::string_view> prop(std::string_view key) const;
        /// The value of a property, or fallback when the object lacks it.
        [[nodiscard]] std::string_view prop_or(std::string_view key, std::string_view fallback) const;
        /// A property read as a number; nothing when it is missing or not a whole decimal
        /// number that fits.
        [[nodiscard]] std::optional<std::uint32_t> number(std::string_view key) const;
    };

    /// Which globals a graph keeps: those of type (empty for every type) whose announcement
    /// has each listed property with exactly that value.
    struct graph_filter
    {
        std::string type; ///< The interface kept, such as PW_TYPE_INTERFACE_Port; empty for all.
        /// Properties the announcement must have, each with exactly that value.
        std::vector<std::pair<std::string, std::string>> props;
        /// Bind each object kept by this filter (nodes, ports, links, clients and devices) and
        /// follow its description: the object is then reported (added, find) only once its
        /// first description has come, with its full properties, and changed whenever its
        /// properties change.
        bool bind = false;
    };

    /// The events of a graph, each with its callback's arguments: a slot set with graph::on or
    /// on a graph_listener.
    enum class graph_event : std::uint8_t
    {
        added = 0,   ///< (the object) a kept object appeared
        changed = 1, ///< (the object) the properties of a bound object changed
        removed = 2, ///< (the object) a kept object went; the reference is valid during the call
        ready = 3,   ///< () the first survey is complete: every global there when the graph was
                     ///< made has been reported (and bound, where asked; a bind that failed
                     ///< counts as answered). Once; never when the connection breaks first.
    };

    /// A live view of the graph: follows the registry and keeps every global some filter
    /// asks for, with lookups by id, by node.name, the ports of a node and the links between
    /// nodes or ports. Runs no nested loop: it learns everything from the events the loop
    /// dispatches, and its memory grows with the objects it keeps. Objects that go while they
    /// are being bound are never reported.
    ///
    /// Its events are heard through on<E>() and through listen<graph_listener>(), under the
    /// rules of event. A callback may make requests, and may destroy the graph (nothing more is
    /// then reported, to its own slots or to any listener). The references and pointers handed
    /// out stay valid until the object's removed event has returned, or the graph goes. Must
    /// not outlive the registry; loop thread only.
    class TOLVANE_EXPORT graph
    {
      public:
        /// The events, naming the slots.
        using event_type = graph_event;
        /// The graph's callback slots, one per event.
        using handler_type = event_handler<event<graph_event::added, void(const graph_object &)>,
                                           event<graph_event::changed, void(const graph_object &)>,
                                           event<graph_event::removed, void(const graph_object &)>,
                                           event<graph_event::ready, void()>>;

      private:
        struct impl;
        std::unique_ptr<impl> m_impl;

        template <typename> friend class event_listener;
        [[nodiscard]] std::shared_ptr<event_hub<handler_type>> hub() const;

      public:
        /// Starts following the registry at once; nothing is reported before the loop runs.
        /// An empty filter list keeps every global.
        ///
        /// The registry's announcements of the globals there already are sent once, when the
        /// registry is made: make the graph before the loop has dispatched them (right after
        /// the registry), or it sees only what is announced later.
        graph(registry &registry, std::vector<graph_filter> filters);
        /// As above, on a registry of its own made from core, so the survey is always complete.
        /// The core must outlive the graph.
        graph(core &core, std::vector<graph_filter> filters);
        ~graph();

        graph(const graph &) = delete;
        graph &operator=(const graph &) = delete;
        graph(graph &&) = delete;
        graph &operator=(graph &&) = delete;

        /// Stores the callback of one event, replacing an earlier one; an empty function empties
        /// the slot (see event for the rules). A callback for ready set after the survey is
        /// complete is not called.
        template <graph_event E>
        void on(typename handler_type::template slot_type<E>::callback_type &&callback)
        {
            hub()->own().template at<E>().set(std::move(callback));
        }

        /// A new listener on the graph's events (graph_listener), registered until it is
        /// destroyed; several may listen at once. Like on(), for ready only before the survey
        /// is complete.
        template <typename Listener> [[nodiscard]] Listener listen() const { return Listener{*this}; }

        /// True once the first survey is complete (see graph_event::ready).
        [[nodiscard]] bool ready() const;

        /// The kept object with this id, or null.
        [[nodiscard]] const graph_object *find(std::uint32_t id) const;
        /// Every kept object of type (every kept object when type is empty), by id.
        [[nodiscard]] std::vector<const graph_object *> objects(std::string_view type = {}) const;
        /// How many objects are kept (and reported).
        [[nodiscard]] std::size_t size() const;

        /// The kept node whose node.name is name (the one with the lowest id when several
        /// share it), or null.
        [[nodiscard]] const graph_object *node(std::string_view name) const;
        /// The kept ports of a node in one direction, by id; with channel, only those whose
        /// audio.channel is channel (such as "FL").
        [[nodiscard]] std::vector<const graph_object *> ports(std::uint32_t node_id, pw_direction direction,
                                                              std::string_view channel = {}) const;
        /// The kept links from an output to an input, by id. Each end is a node id or a port id
        /// (the link's ends are matched against both); SPA_ID_INVALID matches any.
        [[nodiscard]] std::vector<const graph_object *> links(std::uint32_t from, std::uint32_t to) const;
    };

    /// A listener on a graph's events (see event_listener and graph::listen).
    using graph_listener = event_listener<graph>;
} // namespace pipewire
