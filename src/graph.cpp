/*
 * Keeps a live, indexed picture of the objects a PipeWire registry announces and reports their
 * arrival, change and removal as events. A registry callback builds an announcement, the filters
 * decide whether it is kept, and the object then goes straight into the maps or waits until its
 * bind answers. Placing, reindexing and removing finish their work on the maps before the event
 * fires, so a callback that queries the graph finds objects and indexes in agreement. The ready
 * event needs both the core's sync answer and the end of the binds begun before it. A callback may
 * destroy the graph, so a false result travels back up the calls and stops further access.
 */
#include <tolvane/client.hpp>
#include <tolvane/client_listener.hpp>
#include <tolvane/core.hpp>
#include <tolvane/device.hpp>
#include <tolvane/device_listener.hpp>
#include <tolvane/graph.hpp>
#include <tolvane/link.hpp>
#include <tolvane/link_listener.hpp>
#include <tolvane/node.hpp>
#include <tolvane/node_listener.hpp>
#include <tolvane/pending.hpp>
#include <tolvane/port.hpp>
#include <tolvane/port_listener.hpp>
#include <tolvane/registry.hpp>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pipewire/client.h>
#include <pipewire/core.h>
#include <pipewire/device.h>
#include <pipewire/keys.h>
#include <pipewire/link.h>
#include <pipewire/node.h>
#include <pipewire/port.h>
#include <spa/utils/defs.h>

namespace pipewire
{
    // The view points into this object's own properties, so it is good until they are replaced, as
    // a new description of a bound object does, or the object goes.
    std::optional<std::string_view> graph_object::prop(std::string_view key) const
    {
        return props.find(key);
    }

    // A key that is present with an empty value yields that empty value, not the fallback. The
    // fallback is returned as a view, so its text must outlive the result.
    std::string_view graph_object::prop_or(std::string_view key, std::string_view fallback) const
    {
        return prop(key).value_or(fallback);
    }

    // Accepts a value only when the whole text is one decimal number that fits 32 bits. "42" gives
    // 42; "42x" stops before the end, "-1" has no digit where one is needed and "4294967296" is
    // out of range, so these three give nullopt, just as a missing key does.
    std::optional<std::uint32_t> graph_object::number(std::string_view key) const
    {
        const auto value = prop(key);
        if (!value || value->empty())
        {
            return std::nullopt;
        }
        std::uint32_t parsed{};
        // The text is bounded by its end, not by a terminator.
        const char *begin = value->data(); // NOLINT(bugprone-suspicious-stringview-data-usage)
        const char *end = begin + value->size();
        const auto [stop, ec] = std::from_chars(begin, end, parsed);
        // Both tests are needed: from_chars reports success for "42x" and just leaves stop at the
        // "x".
        if (ec != std::errc{} || stop != end)
        {
            return std::nullopt;
        }
        return parsed;
    }

    namespace
    {
        // The kinds that have index keys of their own. Clients and devices can be bound too, but
        // count as other here and are indexed by type alone.
        enum class kind : std::uint8_t
        {
            other,
            node,
            port,
            link,
        };

        // What a bound object keeps alive: while it waits, the pending bind (destroying it
        // cancels); once answered, the object and the listener that follows its descriptions.
        struct binding_base
        {
            binding_base() = default;
            binding_base(const binding_base &) = delete;
            binding_base &operator=(const binding_base &) = delete;
            // Virtual because an entry deletes its binding through this base, without knowing the
            // object and listener types inside.
            virtual ~binding_base() = default;
        };

        // One kind's binding. Here, not in the graph's class, so that it stays inside the library.
        template <typename T, typename Listener> struct bound final : binding_base
        {
            // Members are destroyed in reverse order, so the follower goes before the object it
            // listens to.
            pending<T> wait;
            std::optional<T> object;
            std::optional<Listener> follower;
        };

        // The keys the indexes are built from, read once from the properties each time they
        // are replaced.
        struct index_keys
        {
            std::string name;                            // node: node.name
            // SPA_ID_INVALID marks a key that is missing or is no number; add_to skips it, so such
            // a port or link is left out of that index.
            std::uint32_t node = SPA_ID_INVALID;         // port: node.id
            pw_direction direction = PW_DIRECTION_INPUT; // port: port.direction
            // Tells a real "in" from the default direction above, which a port without a usable
            // port.direction would otherwise seem to have.
            bool has_direction = false;
            std::uint32_t out_node = SPA_ID_INVALID; // link ends
            std::uint32_t out_port = SPA_ID_INVALID;
            std::uint32_t in_node = SPA_ID_INVALID;
            std::uint32_t in_port = SPA_ID_INVALID;
        };

        // One kept object with its bookkeeping. Entries live on the heap behind unique_ptr, so
        // their address stays the same while they move from the binding map to the objects map;
        // the bind and listener callbacks hold raw pointers to them and rely on this.
        struct entry
        {
            graph_object object;
            enum kind kind = kind::other;
            index_keys keys;
            // Counted in the first survey: ready waits for its bind.
            bool in_survey = false;
            // Stays null for an object kept without binding. As the last member it is destroyed
            // first, so its callbacks end while the rest of the entry still exists.
            std::unique_ptr<binding_base> binding;
        };

        using id_set = std::set<std::uint32_t>;

        // One announcement of the registry, valid during its callback.
        struct announcement
        {
            std::uint32_t id;
            std::uint32_t permissions;
            std::string_view type;
            std::uint32_t version;
            spa::dict_view props;
        };

        void add_to(std::unordered_map<std::uint32_t, id_set> &index, std::uint32_t key, std::uint32_t id)
        {
            if (key != SPA_ID_INVALID)
            {
                // operator[] creates the set for the first id under a key.
                index[key].insert(id);
            }
        }

        // Does nothing for a key or id that is not there, so callers may pass SPA_ID_INVALID or
        // the same key twice. A set that becomes empty is dropped, or the index would keep one for
        // each node or port that ever had an entry.
        void remove_from(std::unordered_map<std::uint32_t, id_set> &index, std::uint32_t key,
                         std::uint32_t id)
        {
            const auto found = index.find(key);
            if (found == index.end())
            {
                return;
            }
            found->second.erase(id);
            if (found->second.empty())
            {
                index.erase(found);
            }
        }

        // The same removal for the indexes keyed by text.
        template <typename Index, typename Key>
        void remove_from_keyed(Index &index, const Key &key, std::uint32_t id)
        {
            const auto found = index.find(key);
            if (found == index.end())
            {
                return;
            }
            found->second.erase(id);
            if (found->second.empty())
            {
                index.erase(found);
            }
        }
    } // namespace

    // The graph's state and the work on it. The registry hook, the sync and the bind callbacks
    // hold this pointer, so the object must stay at one address from start() until they are
    // cancelled.
    struct graph::impl
    {
        // Shared with the listeners, which may outlive the graph; closed when the graph goes.
        std::shared_ptr<event_hub<handler_type>> slots = std::make_shared<event_hub<handler_type>>();
        registry *reg = nullptr;
        // Set only when the graph was built from a core. It is declared before the hook, the
        // survey and the entries, so it is destroyed after them.
        std::unique_ptr<registry> owned_registry;
        std::vector<graph_filter> filters;
        // The registry's announcements, read in place: only what a filter keeps is copied.
        listener registry_hook;
        // Must live as long as the hook: libpipewire keeps a pointer to this table and does not
        // copy it.
        pw_registry_events registry_events{};
        pending<void> survey;

        // The reported objects, by id, and those whose bind has not answered yet.
        std::map<std::uint32_t, std::unique_ptr<entry>> objects;
        // Entries here are in no index and are not visible through the graph's queries. An id is
        // in this map or in objects, not in both.
        std::unordered_map<std::uint32_t, std::unique_ptr<entry>> binding;

        // The transparent comparison lets a string_view be looked up without building a string.
        std::map<std::string, id_set, std::less<>> by_type;
        std::map<std::string, id_set, std::less<>> nodes_by_name;
        std::unordered_map<std::uint32_t, id_set> ports_by_node;
        // Links by the node and the port of each end (ids are unique across kinds).
        std::unordered_map<std::uint32_t, id_set> links_by_output;
        std::unordered_map<std::uint32_t, id_set> links_by_input;

        bool survey_done = false;
        bool is_ready = false;
        // Binds begun before the sync answer that have neither answered nor been dropped yet.
        std::size_t survey_binds = 0;

        explicit impl(registry &r, std::vector<graph_filter> f) : reg(&r), filters(std::move(f)) {}

        // Fires one event; false when a callback destroyed the graph, which must then be
        // touched no more.
        template <graph_event E, typename... Args> bool fire(const Args &...args)
        {
            return event_hub<handler_type>::deliver<E>(slots, args...);
        }

        // Call once, when the impl is at its final address. The listener is added before the sync
        // is sent, so the announcements that precede the answer are received.
        void start()
        {
            registry_events.version = PW_VERSION_REGISTRY_EVENTS;
            registry_events.global = [](void *data, std::uint32_t id, std::uint32_t permissions,
                                        const char *type, std::uint32_t version, const spa_dict *props)
            {
                // The type may be null here and a string_view must not be built from null, so an
                // empty text takes its place.
                static_cast<impl *>(data)->announced(
                    announcement{id, permissions, type ? type : "", version, spa::dict_view{props}});
            };
            registry_events.global_remove = [](void *data, std::uint32_t id)
            { static_cast<impl *>(data)->removed(id); };
            auto *raw = reg->get();
            registry_hook.add(reinterpret_cast<pw_proxy *>(raw), [&](spa_hook *hook)
                              { pw_registry_add_listener(raw, hook, &registry_events, this); });
            // Sent after the registry's request, so its done follows every announcement of the
            // graph as it was then.
            survey = reg->get_core().sync(
                [this](const result<void> &answer)
                {
                    if (!answer)
                    {
                        // The connection broke: the survey never completes.
                        return;
                    }
                    // Set before the check, which reads it. With no binds outstanding, ready fires
                    // right here; otherwise the last counted bind fires it.
                    survey_done = true;
                    check_ready();
                });
        }

        // Which filter keeps a global: nothing, kept, or kept and bound.
        [[nodiscard]] std::optional<bool> wanted(const announcement &g) const
        {
            if (filters.empty())
            {
                // Without filters everything is kept, but nothing is bound.
                return false;
            }
            std::optional<bool> keep;
            for (const auto &filter : filters)
            {
                // An empty type in a filter matches every type. With no properties either, all_of
                // over nothing is true and the filter matches every object.
                if (!filter.type.empty() && filter.type != g.type)
                {
                    continue;
                }
                const bool all = std::all_of(filter.props.begin(), filter.props.end(),
                                             [&](const auto &wanted_prop) {
                                                 return g.props.find(wanted_prop.first) == wanted_prop.second;
                                             });
                if (all)
                {
                    // One matching filter that asks for binding is enough, whatever the order. If
                    // the first match has bind false and the second true, keep goes from nullopt
                    // to false to true; a later false leaves it true.
                    keep = keep.value_or(false) || filter.bind;
                }
            }
            return keep;
        }

        // Reads just the keys its kind uses and leaves the others at their defaults. unindex
        // relies on the stored result, so the entry's keys must be those it was indexed with.
        static index_keys keys_of(const graph_object &o, enum kind k)
        {
            index_keys keys;
            switch (k)
            {
            case kind::node:
                keys.name = std::string{o.prop_or(PW_KEY_NODE_NAME, {})};
                break;
            case kind::port:
            {
                keys.node = o.number(PW_KEY_NODE_ID).value_or(SPA_ID_INVALID);
                const auto direction = o.prop(PW_KEY_PORT_DIRECTION);
                // Any other text, or no key at all, leaves this false, and ports() then passes
                // over the port in both directions.
                keys.has_direction = direction == "in" || direction == "out";
                keys.direction = direction == "out" ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT;
                break;
            }
            case kind::link:
                keys.out_node = o.number(PW_KEY_LINK_OUTPUT_NODE).value_or(SPA_ID_INVALID);
                keys.out_port = o.number(PW_KEY_LINK_OUTPUT_PORT).value_or(SPA_ID_INVALID);
                keys.in_node = o.number(PW_KEY_LINK_INPUT_NODE).value_or(SPA_ID_INVALID);
                keys.in_port = o.number(PW_KEY_LINK_INPUT_PORT).value_or(SPA_ID_INVALID);
                break;
            case kind::other:
                break;
            }
            return keys;
        }

        // Expects e.keys to be filled in. A link is filed under both its node and its port at each
        // end: link 60 from node 40, port 52, goes into links_by_output[40] and
        // links_by_output[52], so either id finds it.
        void index(const entry &e)
        {
            const auto id = e.object.id;
            by_type[e.object.type].insert(id);
            switch (e.kind)
            {
            case kind::node:
                // A node without a name is left out, so looking up an empty name finds nothing.
                if (!e.keys.name.empty())
                {
                    nodes_by_name[e.keys.name].insert(id);
                }
                break;
            case kind::port:
                add_to(ports_by_node, e.keys.node, id);
                break;
            case kind::link:
                add_to(links_by_output, e.keys.out_node, id);
                if (e.keys.out_port != e.keys.out_node)
                {
                    add_to(links_by_output, e.keys.out_port, id);
                }
                add_to(links_by_input, e.keys.in_node, id);
                if (e.keys.in_port != e.keys.in_node)
                {
                    add_to(links_by_input, e.keys.in_port, id);
                }
                break;
            case kind::other:
                break;
            }
        }

        // Undoes index and must see the same type, kind and keys, so it has to run before any of
        // them is replaced. Entries that index skipped are simply not found.
        void unindex(const entry &e)
        {
            const auto id = e.object.id;
            remove_from_keyed(by_type, e.object.type, id);
            switch (e.kind)
            {
            case kind::node:
                remove_from_keyed(nodes_by_name, e.keys.name, id);
                break;
            case kind::port:
                remove_from(ports_by_node, e.keys.node, id);
                break;
            case kind::link:
                remove_from(links_by_output, e.keys.out_node, id);
                remove_from(links_by_output, e.keys.out_port, id);
                remove_from(links_by_input, e.keys.in_node, id);
                remove_from(links_by_input, e.keys.in_port, id);
                break;
            case kind::other:
                break;
            }
        }

        // The entry point for each global. The views in the announcement die with the callback, so
        // what is kept is copied into the entry here.
        void announced(const announcement &g)
        {
            const auto keep = wanted(g);
            if (!keep)
            {
                return;
            }
            if (objects.count(g.id) != 0 || binding.count(g.id) != 0)
            {
                // An id is announced again only after its removal; a lost removal is made up.
                if (!removed(g.id))
                {
                    // The removed event ran a callback that destroyed the graph, so this object no
                    // longer exists.
                    return;
                }
            }

            auto e = std::make_unique<entry>();
            e->object =
                graph_object{g.id, std::string{g.type}, g.version, g.permissions, spa::owned_dict{g.props}};
            e->kind = g.type == pipewire::node::type   ? kind::node
                      : g.type == pipewire::port::type ? kind::port
                      : g.type == pipewire::link::type ? kind::link
                                                       : kind::other;

            // When start_bind returns true, e has been moved from and even the graph may be gone,
            // hence the bare return. When it returns false, e is untouched and is reported without
            // a bind.
            if (*keep && start_bind(e))
            {
                return;
            }
            report(std::move(e));
        }

        // Moves an answered (or unbound) object into the graph and reports it; false when a
        // callback destroyed the graph.
        bool report(std::unique_ptr<entry> e)
        {
            e->keys = keys_of(e->object, e->kind);
            auto &placed = *e;
            // Stored and indexed before the event, so that a callback can already find the object
            // by id, type, name or node.
            objects[placed.object.id] = std::move(e);
            index(placed);
            return fire<graph_event::added>(std::as_const(placed.object));
        }

        // Removes an object; false when a callback destroyed the graph.
        bool removed(std::uint32_t id)
        {
            if (const auto waiting = binding.find(id); waiting != binding.end())
            {
                // Never reported; dropping its binding cancels the bind.
                auto e = std::move(waiting->second);
                binding.erase(waiting);
                const bool counted = e->in_survey;
                e.reset();
                // A dropped bind must still be counted off, or ready would wait for an answer that
                // cannot come. The flag was read before the reset because the entry is gone by
                // now.
                return !counted || survey_bind_over();
            }
            const auto found = objects.find(id);
            if (found == objects.end())
            {
                // An unknown id, such as a global that no filter kept, is no error: the graph
                // still exists, which is what true means.
                return true;
            }
            // Kept here until the removed event returns, whatever the callback does.
            auto e = std::move(found->second);
            objects.erase(found);
            // Done before the event, so queries made in the callback no longer return the object,
            // while the reference passed to it stays good.
            unindex(*e);
            return fire<graph_event::removed>(std::as_const(e->object));
        }

        // Call once for each entry with in_survey set, after it has been reported or dropped, so
        // that ready follows the added events of the survey.
        bool survey_bind_over()
        {
            --survey_binds;
            return check_ready();
        }

        // Fires ready at most once. With two counted binds, the sync answer finds survey_binds at
        // 2 and waits; the first answer lowers it to 1 and the second to 0, which fires. True
        // means only that the graph still exists, not that it is ready.
        bool check_ready()
        {
            if (is_ready || !survey_done || survey_binds != 0)
            {
                return true;
            }
            // Set before firing, so that ready() is already true inside the callback and a nested
            // call does not fire again.
            is_ready = true;
            return fire<graph_event::ready>();
        }

        // The new full properties of a bound object: the description's, with the keys the
        // graph indexes on kept from before when the description lacks them.
        template <typename Props> void replace_props(entry &e, const Props &fresh)
        {
            // Holds views only. Those added below point into the entry's present properties, so
            // the new dictionary must be complete before the old one is replaced.
            std::vector<std::pair<std::string_view, std::string_view>> merged{fresh.begin(), fresh.end()};
            for (const char *key :
                 {PW_KEY_NODE_NAME, PW_KEY_NODE_ID, PW_KEY_PORT_DIRECTION, PW_KEY_LINK_OUTPUT_NODE,
                  PW_KEY_LINK_OUTPUT_PORT, PW_KEY_LINK_INPUT_NODE, PW_KEY_LINK_INPUT_PORT})
            {
                // After the description's own: the first of a key counts.
                if (const auto old = e.object.props.find(key))
                {
                    // Added even if the description has the key. If node.name was "a" and the
                    // description says "b", the list holds "b" then "a" and "b" wins; if the
                    // description lacks it, "a" remains.
                    merged.emplace_back(key, *old);
                }
            }
            spa::owned_dict replaced{std::move(merged)};
            if (replaced != e.object.props)
            {
                e.object.props = std::move(replaced);
            }
        }

        // A later description of a reported object, read in place.
        void described(entry &e, spa::dict_view fresh)
        {
            // A copy, since replace_props overwrites the entry's properties and the comparison
            // needs the old ones.
            auto before = e.object.props;
            replace_props(e, fresh);
            if (e.object.props == before)
            {
                // A description that repeats the known properties causes no changed event.
                return;
            }
            auto keys = keys_of(e.object, e.kind);
            // For ports, links and other kinds both names are empty, so they do not get past this
            // test.
            if (keys.name != e.keys.name)
            {
                // Only a node's name can move it in an index; the other keys are kept above.
                unindex(e);
                e.keys = std::move(keys);
                index(e);
            }
            // The result is not needed because nothing is touched after the event.
            fire<graph_event::changed>(std::as_const(e.object));
        }

        // The template arguments fix the object type, its listener, the event that carries its
        // description and the mask bit that says the properties changed. answered is instantiated
        // with the same four, which its cast depends on.
        template <typename T, typename Listener, auto InfoEvent, std::uint64_t PropsMask>
        void bind_as(entry &e)
        {
            using record = bound<T, Listener>;
            auto owned = std::make_unique<record>();
            auto &b = *owned;
            e.binding = std::move(owned);
            // The binding and the count must be in place before the request, since the answer may
            // arrive inside then(). A bind begun after the sync answer is not counted and cannot
            // delay ready.
            e.in_survey = !survey_done;
            if (e.in_survey)
            {
                ++survey_binds;
            }
            b.wait = reg->bind<T>(e.object.id);
            auto *target = &e;
            // Runs at once when the bind could not be sent, and may then drop the entry: nothing
            // of it is touched after this call.
            b.wait.then([this, target](result<T> answer)
                        { answered<T, Listener, InfoEvent, PropsMask>(*target, std::move(answer)); });
        }

        // Parks the entry among the binding ones and binds it as its kind; false for a kind
        // that is kept without binding. Nothing of the entry is touched once the bind is made:
        // an answer given at once may have dropped it.
        bool start_bind(std::unique_ptr<entry> &e)
        {
            const auto &type = e->object.type;
            using bind_fn = void (impl::*)(entry &);
            // A pointer to the right instantiation is chosen first, so parking the entry and
            // starting the bind are written once for the five kinds.
            bind_fn how = nullptr;
            if (type == pipewire::node::type)
            {
                how = &impl::bind_as<pipewire::node, node_listener, node_event::described,
                                     PW_NODE_CHANGE_MASK_PROPS>;
            }
            else if (type == pipewire::port::type)
            {
                how = &impl::bind_as<pipewire::port, port_listener, port_event::described,
                                     PW_PORT_CHANGE_MASK_PROPS>;
            }
            else if (type == pipewire::link::type)
            {
                how = &impl::bind_as<pipewire::link, link_listener, link_event::described,
                                     PW_LINK_CHANGE_MASK_PROPS>;
            }
            else if (type == client::type)
            {
                how = &impl::bind_as<client, client_listener, client_event::described,
                                     PW_CLIENT_CHANGE_MASK_PROPS>;
            }
            else if (type == device::type)
            {
                how = &impl::bind_as<device, device_listener, device_event::described,
                                     PW_DEVICE_CHANGE_MASK_PROPS>;
            }
            // Decided before e is moved, so the caller still owns the entry when the answer is
            // false.
            if (!how)
            {
                return false;
            }
            auto &parked = *e;
            // Parked before the bind starts, because answered looks the entry up in this map and
            // would ignore an immediate answer otherwise.
            binding[parked.object.id] = std::move(e);
            (this->*how)(parked);
            return true;
        }

        // Ends the wait for one entry: a failed bind drops it unreported, a good one completes its
        // properties, starts following it and reports it.
        template <typename T, typename Listener, auto InfoEvent, std::uint64_t PropsMask>
        void answered(entry &e, result<T> answer)
        {
            using record = bound<T, Listener>;
            const auto id = e.object.id;
            const auto found = binding.find(id);
            // The id alone is not enough: the entry filed under it must be the very one this bind
            // was made for.
            if (found == binding.end() || found->second.get() != &e)
            {
                return;
            }
            // Taken out of the map first, so that from here on the entry belongs to this call
            // alone until report places it.
            auto owned = std::move(found->second);
            binding.erase(found);
            const bool counted = owned->in_survey;
            if (!answer)
            {
                // The object went before the bind answered; its removal may still be on its
                // way, and finds nothing.
                owned.reset();
                if (counted)
                {
                    survey_bind_over();
                }
                return;
            }

            // The cast holds because bind_as created the binding with this same T and Listener.
            auto &b = static_cast<record &>(*owned->binding);
            b.object.emplace(std::move(*answer));
            // An empty description is passed over. Merging it would keep the indexed keys alone
            // and lose the other properties the registry announced.
            if (!b.object->info().props.empty())
            {
                replace_props(*owned, b.object->info().props);
            }
            b.follower.emplace(*b.object);
            // Taken before the entry is handed to report; moving the unique_ptr does not move the
            // entry, so the pointer stays good in the listener.
            auto *target = owned.get();
            b.follower->template on<InfoEvent>(
                [this, target](const auto &info)
                {
                    // Descriptions also arrive for other changes, such as state; those leave the
                    // properties alone and are skipped.
                    if ((info.change_mask & PropsMask) != 0)
                    {
                        described(*target, info.props);
                    }
                });
            // False when a callback destroyed the graph.
            if (!report(std::move(owned)))
            {
                return;
            }
            // After the report, so an object of the survey is added before ready can fire.
            if (counted)
            {
                survey_bind_over();
            }
        }
    };

    // Hands out shared ownership of the hub, so a listener can hold it after the graph has gone.
    std::shared_ptr<event_hub<graph::handler_type>> graph::hub() const
    {
        return m_impl->slots;
    }

    // The registry stays the caller's and must outlive the graph, which keeps a plain pointer to
    // it.
    graph::graph(registry &registry, std::vector<graph_filter> filters)
        : m_impl(std::make_unique<impl>(registry, std::move(filters)))
    {
        m_impl->start();
    }

    graph::graph(core &core, std::vector<graph_filter> filters)
    {
        auto owned = std::make_unique<registry>(core);
        // The impl refers to the registry itself, so moving the owning pointer into the impl
        // afterwards does not disturb that reference. start() comes last, when both are in place.
        m_impl = std::make_unique<impl>(*owned, std::move(filters));
        m_impl->owned_registry = std::move(owned);
        m_impl->start();
    }

    graph::~graph()
    {
        // Closed before anything is torn down, as the listeners may still hold the hub.
        m_impl->slots->close();
        // The registry's events first, so nothing arrives while the objects go.
        m_impl->registry_hook.destroy();
        // Replacing the pending sync destroys it, which cancels its callback into the impl.
        m_impl->survey = pending<void>{};
        m_impl->binding.clear();
        m_impl->objects.clear();
    }

    bool graph::ready() const
    {
        return m_impl->is_ready;
    }

    // Gives null for an unknown id and also for an object whose bind has not answered. The pointer
    // is good until the object is removed; a changed description updates the object in place.
    const graph_object *graph::find(std::uint32_t id) const
    {
        const auto found = m_impl->objects.find(id);
        return found == m_impl->objects.end() ? nullptr : &found->second->object;
    }

    // An empty type means every object. The results are in ascending id order either way, since
    // both the map and the id sets are ordered.
    std::vector<const graph_object *> graph::objects(std::string_view type) const
    {
        std::vector<const graph_object *> result;
        if (type.empty())
        {
            result.reserve(m_impl->objects.size());
            for (const auto &[id, e] : m_impl->objects)
            {
                result.push_back(&e->object);
            }
            return result;
        }
        const auto found = m_impl->by_type.find(type);
        if (found == m_impl->by_type.end())
        {
            return result;
        }
        result.reserve(found->second.size());
        for (const auto id : found->second)
        {
            // Not null, because an id is in an index exactly while its object is in the map.
            result.push_back(find(id));
        }
        return result;
    }

    std::size_t graph::size() const
    {
        return m_impl->objects.size();
    }

    // Names need not be unique. The set is ordered, so the lowest id wins: with 35 and 52 under
    // one name, 35 is returned.
    const graph_object *graph::node(std::string_view name) const
    {
        const auto found = m_impl->nodes_by_name.find(name);
        if (found == m_impl->nodes_by_name.end() || found->second.empty())
        {
            return nullptr;
        }
        return find(*found->second.begin());
    }

    // Gives the node's ports of one direction in ascending id order; an empty channel accepts any
    // port, one without a channel property included.
    std::vector<const graph_object *> graph::ports(std::uint32_t node_id, pw_direction direction,
                                                   std::string_view channel) const
    {
        std::vector<const graph_object *> result;
        const auto found = m_impl->ports_by_node.find(node_id);
        if (found == m_impl->ports_by_node.end())
        {
            return result;
        }
        for (const auto id : found->second)
        {
            // at() would throw for an id without an object, so this relies on the indexes and the
            // map being changed together.
            const auto &e = *m_impl->objects.at(id);
            if (!e.keys.has_direction || e.keys.direction != direction)
            {
                continue;
            }
            if (!channel.empty() && e.object.prop(PW_KEY_AUDIO_CHANNEL) != channel)
            {
                continue;
            }
            result.push_back(&e.object);
        }
        return result;
    }

    // Each end may be given as a node id, a port id or SPA_ID_INVALID for any. One index supplies
    // the candidates and both ends are then checked: links(40, 71) looks under output 40 and keeps
    // the links whose input node or port is 71.
    std::vector<const graph_object *> graph::links(std::uint32_t from, std::uint32_t to) const
    {
        std::vector<const graph_object *> result;
        const auto matches = [](std::uint32_t wanted, std::uint32_t node, std::uint32_t port)
        { return wanted == SPA_ID_INVALID || wanted == node || wanted == port; };
        const auto take = [&](const id_set &candidates)
        {
            for (const auto id : candidates)
            {
                const auto &e = *m_impl->objects.at(id);
                if (matches(from, e.keys.out_node, e.keys.out_port) &&
                    matches(to, e.keys.in_node, e.keys.in_port))
                {
                    result.push_back(&e.object);
                }
            }
        };
        // The output end is preferred when both are given; the input index serves when from is
        // open, and the whole list of links when both are.
        if (from != SPA_ID_INVALID)
        {
            if (const auto found = m_impl->links_by_output.find(from); found != m_impl->links_by_output.end())
            {
                take(found->second);
            }
        }
        else if (to != SPA_ID_INVALID)
        {
            if (const auto found = m_impl->links_by_input.find(to); found != m_impl->links_by_input.end())
            {
                take(found->second);
            }
        }
        else if (const auto found = m_impl->by_type.find(pipewire::link::type);
                 found != m_impl->by_type.end())
        {
            take(found->second);
        }
        return result;
    }
} // namespace pipewire
