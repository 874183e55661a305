/* The yardstick for the microphone mode: the same work written on libpipewire alone.
 *
 *   plain_client TARGET [LINKS] [--stay]
 *
 * Connects, creates the same virtual microphone, binds every node and port with one round trip each, and
 * links every output port of every node whose "node.name" contains TARGET to the microphone's input of the
 * same side, with one round trip per link. It prints one "Link   : " line per link and exits once LINKS links
 * exist; with LINKS 0 (or absent) it exits when a round trip after the first link finds nothing left to link.
 * --stay keeps it running after that, for idle measurements.
 *
 * It keeps the tool's earlier design as a yardstick: round trips are started from registry
 * callbacks and nest, a quit stops every nested run, so each wait loops on its own flag. */

#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pipewire/pipewire.h>
#include <spa/param/audio/raw.h>
#include <spa/utils/string.h>

#include "client_common.h"

/* An entry joins the client's table only after its round trip has brought the first info. */
struct node_entry
{
    uint32_t id;
    /* An owned copy; null until the info arrives, and empty if the node has no name. */
    char *name;
    struct pw_proxy *proxy;
    struct spa_hook listener;
    bool has_info;
};

struct port_entry
{
    uint32_t id;
    uint32_t node_id;
    bool has_node_id;
    bool is_input;
    bool is_fl;
    struct pw_proxy *proxy;
    struct spa_hook listener;
    bool has_info;
};

/* The first member is the output port's id, so array_find looks a link up by the port it starts
   from, not by the link's own global id. */
struct link_entry
{
    uint32_t output_port;
    struct pw_proxy *proxy;
    struct spa_hook listener;
    struct spa_hook proxy_listener;
    bool has_info;
    bool failed;
};

/* Holds pointers only: whoever takes an item out must free it with the function for its type. */
struct array
{
    void **items;
    size_t count, capacity;
};

struct client
{
    /* First, so that the shared handlers can take the client for it. */
    struct client_base base;

    uint32_t mic_id;

    struct array nodes, ports, links;
    /* The microphone's inputs are kept here and not in ports. Both must be known before any link
       is made. */
    struct port_entry *virt_fl, *virt_fr;
    /* Output ports the daemon refused to link; not tried again. */
    struct array refused;

    /* Counts the links ever made; it does not go down when one is removed. */
    unsigned links_made;
    bool finished;
};

/* Capacity goes 16, 32, 64 and so on, so the 17th item causes the second allocation. */
static void array_push(struct array *a, void *item)
{
    if (a->count == a->capacity)
    {
        a->capacity = a->capacity ? a->capacity * 2 : 16;
        a->items = realloc(a->items, a->capacity * sizeof(void *));
        if (!a->items)
        {
            client_out_of_memory();
        }
    }
    a->items[a->count++] = item;
}

/* Entries are looked up by their first member, the id. */
static ssize_t array_find(const struct array *a, uint32_t id)
{
    /* This also serves refused, whose items are bare ids. */
    for (size_t i = 0; i < a->count; i++)
        if (*(const uint32_t *)a->items[i] == id)
            return (ssize_t)i;
    return -1;
}

/* Closes the gap and hands the item to the caller: taking index 1 of a, b, c returns b and leaves
   a, c. Taking the last one moves nothing. */
static void *array_take(struct array *a, size_t i)
{
    void *item = a->items[i];
    memmove(&a->items[i], &a->items[i + 1], (a->count - i - 1) * sizeof(void *));
    a->count--;
    return item;
}

/* Round trips. */

struct wait
{
    struct client *c;
    int seq;
    bool done;
};

/* Several waits may be listening at once, so each compares the sequence number and ignores the
   answers to the others. */
static void wait_done(void *data, uint32_t id, int seq)
{
    struct wait *w = data;
    if (id == PW_ID_CORE && seq == w->seq)
    {
        w->done = true;
        pw_main_loop_quit(w->c->base.loop);
    }
}

static const struct pw_core_events wait_events = {
    PW_VERSION_CORE_EVENTS,
    .done = wait_done,
};

/* Sends a sync and runs the loop until its done arrives. The daemon handles requests in order, so
   replies to what was sent earlier have been dispatched by then. Other handlers run meanwhile and
   may start their own round trips or change the tables. It can also return without an answer, when
   the client is broken or finished, so callers check what their entry received. */
static void round_trip(struct client *c)
{
    if (c->base.broken || c->finished)
        return;
    /* The listener and its data live in this stack frame, so the hook has to be removed before
       returning. */
    struct wait w = {.c = c};
    struct spa_hook hook;
    spa_zero(hook);
    w.seq = pw_core_sync(c->base.core, PW_ID_CORE, 0);
    if (w.seq < 0)
    {
        c->base.broken = true;
        return;
    }
    pw_core_add_listener(c->base.core, &hook, &wait_events, &w);
    /* The done of an outer wait can arrive while an inner one is running. The flag remembers it,
       so the outer wait ends without running the loop again for an answer that has already come. */
    while (!w.done && !c->base.broken && !c->finished)
        pw_main_loop_run(c->base.loop);
    spa_hook_remove(&hook);
}

static const struct pw_core_events core_events = {
    PW_VERSION_CORE_EVENTS,
    .error = client_core_error,
};

/* The virtual microphone. */

static void mic_bound(void *data, uint32_t global_id)
{
    struct client *c = data;
    /* add_port compares a port's node id with this to recognise the microphone's inputs. */
    c->mic_id = global_id;
}

static const struct pw_proxy_events mic_events = {
    PW_VERSION_PROXY_EVENTS,
    .bound = mic_bound,
    .error = client_mic_error,
};

/* Linking. */

static void link_info(void *data, const struct pw_link_info *info)
{
    struct link_entry *l = data;
    (void)info;
    /* The info is the sign that the link exists; link_all looks at the flag after its round trip. */
    l->has_info = true;
}

static const struct pw_link_events link_events = {
    PW_VERSION_LINK_EVENTS,
    .info = link_info,
};

static void link_error(void *data, int seq, int res, const char *message)
{
    struct link_entry *l = data;
    (void)seq;
    (void)res;
    (void)message;
    l->failed = true;
}

static const struct pw_proxy_events link_proxy_events = {
    PW_VERSION_PROXY_EVENTS,
    .error = link_error,
};

/* The hooks are embedded in the entry, so they must leave their lists before its memory is freed.
   node_free and port_free follow the same order. */
static void link_free(struct link_entry *l)
{
    spa_hook_remove(&l->listener);
    spa_hook_remove(&l->proxy_listener);
    pw_proxy_destroy(l->proxy);
    free(l);
}

static bool wants_link(struct client *c, const struct port_entry *p)
{
    if (array_find(&c->links, p->id) >= 0 || array_find(&c->refused, p->id) >= 0)
        return false;
    if (p->is_input || !p->has_node_id)
        return false;
    ssize_t n = array_find(&c->nodes, p->node_id);
    /* The port may be known before its node. It is passed over for now, and the link_all at the
       end of add_node considers it again. */
    if (n < 0)
        return false;
    const struct node_entry *node = c->nodes.items[n];
    return node->name && strstr(node->name, c->base.target) != NULL;
}

/* The next port, by ascending id above `after`, that still needs a link. Nothing is held across
 * a round trip: the tables may change under it. */
static struct port_entry *next_to_link(struct client *c, int64_t after)
{
    struct port_entry *best = NULL;
    for (size_t i = 0; i < c->ports.count; i++)
    {
        struct port_entry *p = c->ports.items[i];
        /* Ids are compared as 64-bit signed values so that an `after` of -1 admits id 0. With
           ports 52, 40 and 47 and `after` 40, the result is 47. */
        if ((int64_t)p->id > after && (!best || p->id < best->id) && wants_link(c, p))
            best = p;
    }
    return best;
}

/* Links the waiting ports one at a time, in id order. A handler running inside its round trip can
   enter it again, so every step searches the tables afresh. */
static void link_all(struct client *c)
{
    int64_t after = -1;
    struct port_entry *p;

    if (!c->virt_fl || !c->virt_fr)
        return;
    while (!c->finished && !c->base.broken && (p = next_to_link(c, after)) != NULL)
    {
        /* Copied out because the port may be removed, and p freed, during the round trip. */
        const uint32_t output = p->id;
        /* Any port that is not FL, including one without a channel, goes to the right input. */
        const uint32_t input = p->is_fl ? c->virt_fl->id : c->virt_fr->id;
        /* Moving on whatever the outcome makes one walk try a port at most once. A port with a
           lower id that arrives meanwhile is covered by the walk its own add_port starts. */
        after = output;

        char in[16], out[16];
        snprintf(in, sizeof(in), "%u", input);
        snprintf(out, sizeof(out), "%u", output);
        struct pw_properties *props = pw_properties_new("link.input.port", in, "link.output.port", out, NULL);
        struct pw_proxy *proxy = pw_core_create_object(c->base.core, "link-factory", PW_TYPE_INTERFACE_Link,
                                                       PW_VERSION_LINK, &props->dict, 0);
        pw_properties_free(props);
        if (!proxy)
        {
            c->base.broken = true;
            return;
        }

        struct link_entry *l = calloc(1, sizeof(*l));
        l->output_port = output;
        l->proxy = proxy;
        pw_proxy_add_object_listener(proxy, &l->listener, &link_events, l);
        pw_proxy_add_listener(proxy, &l->proxy_listener, &link_proxy_events, l);

        round_trip(c);

        /* No info also results when the wait was cut short by the end of the client, which is not
           a refusal; hence the condition on the message. */
        if (l->failed || !l->has_info)
        {
            if (!c->finished && !c->base.broken)
                fprintf(stderr, "the daemon refused the link %s -> %s\n", out, in);
            link_free(l);
            uint32_t *refused = malloc(sizeof(*refused));
            *refused = output;
            /* Without this record, wants_link would offer the port again in every later walk. */
            array_push(&c->refused, refused);
            continue;
        }
        if (array_find(&c->links, output) >= 0)
        {
            /* A nested walk linked this port meanwhile; keep the first link. */
            link_free(l);
            continue;
        }
        array_push(&c->links, l);
        client_print_link(c->base.target, output, input);
        c->links_made++;
        /* Setting finished also makes the outer walks and waits return. With LINKS 0 this is never
           reached, and main decides when to end. */
        if (c->base.expected && c->links_made >= c->base.expected && !c->base.stay)
            c->finished = true;
    }
}

/* Nodes and ports. */

static void node_info(void *data, const struct pw_node_info *info)
{
    struct node_entry *n = data;
    /* Info comes again whenever the node changes. Taking only the first keeps the name from being
       allocated twice. */
    if (n->has_info)
        return;
    n->has_info = true;
    const char *name = info->props ? spa_dict_lookup(info->props, PW_KEY_NODE_NAME) : NULL;
    /* The info belongs to the library and may be gone after the callback, so the name is copied. */
    n->name = strdup(name ? name : "");
}

static const struct pw_node_events node_events = {
    PW_VERSION_NODE_EVENTS,
    .info = node_info,
};

static void node_free(struct node_entry *n)
{
    spa_hook_remove(&n->listener);
    pw_proxy_destroy(n->proxy);
    free(n->name);
    free(n);
}

static void port_info(void *data, const struct pw_port_info *info)
{
    struct port_entry *p = data;
    if (p->has_info)
        return;
    p->has_info = true;
    p->is_input = info->direction == PW_DIRECTION_INPUT;
    const char *node_id = info->props ? spa_dict_lookup(info->props, PW_KEY_NODE_ID) : NULL;
    const char *channel = info->props ? spa_dict_lookup(info->props, PW_KEY_AUDIO_CHANNEL) : NULL;
    /* node_id means something only when this is true. */
    p->has_node_id = node_id && spa_atou32(node_id, &p->node_id, 10);
    p->is_fl = spa_streq(channel, "FL");
}

static const struct pw_port_events port_events = {
    PW_VERSION_PORT_EVENTS,
    .info = port_info,
};

static void port_free(struct port_entry *p)
{
    spa_hook_remove(&p->listener);
    pw_proxy_destroy(p->proxy);
    free(p);
}

/* The new entry stays out of the table during the round trip, so a removal handled meanwhile
   cannot free it here. The same holds in add_port. */
static void add_node(struct client *c, uint32_t id)
{
    struct node_entry *n = calloc(1, sizeof(*n));
    n->id = id;
    n->proxy = pw_registry_bind(c->base.registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0);
    if (!n->proxy)
    {
        free(n);
        return;
    }
    pw_proxy_add_object_listener(n->proxy, &n->listener, &node_events, n);
    round_trip(c);
    /* Either the node went away before describing itself, or the client is ending, or the id is
       already in the table. */
    if (!n->has_info || array_find(&c->nodes, id) >= 0)
    {
        node_free(n);
        return;
    }
    array_push(&c->nodes, n);
    /* Ports that were announced before this node may have become linkable now. */
    link_all(c);
}

static void add_port(struct client *c, uint32_t id)
{
    struct port_entry *p = calloc(1, sizeof(*p));
    p->id = id;
    p->proxy = pw_registry_bind(c->base.registry, id, PW_TYPE_INTERFACE_Port, PW_VERSION_PORT, 0);
    if (!p->proxy)
    {
        free(p);
        return;
    }
    pw_proxy_add_object_listener(p->proxy, &p->listener, &port_events, p);
    round_trip(c);
    /* A port that names no node cannot be matched to TARGET or to the microphone. */
    if (!p->has_info || !p->has_node_id)
    {
        port_free(p);
        return;
    }
    if (c->mic_id != SPA_ID_INVALID && p->node_id == c->mic_id && p->is_input)
    {
        struct port_entry **slot = p->is_fl ? &c->virt_fl : &c->virt_fr;
        /* A newer input for the same side replaces the earlier one, which is owned by this slot
           alone. */
        if (*slot)
            port_free(*slot);
        *slot = p;
    }
    else if (array_find(&c->ports, id) >= 0)
    {
        port_free(p);
        return;
    }
    else
    {
        array_push(&c->ports, p);
    }
    /* Needed for a microphone input too: the second of the two opens the way for all the ports
       that were waiting. */
    link_all(c);
}

static void registry_global(void *data, uint32_t id, uint32_t permissions, const char *type, uint32_t version,
                            const struct spa_dict *props)
{
    struct client *c = data;
    (void)permissions;
    (void)version;
    (void)props;
    /* Once the client is ending, round_trip returns at once, so a new entry would never get its
       info. */
    if (c->finished || c->base.broken)
        return;
    if (spa_streq(type, PW_TYPE_INTERFACE_Node))
        add_node(c, id);
    else if (spa_streq(type, PW_TYPE_INTERFACE_Port))
        add_port(c, id);
}

static void registry_global_remove(void *data, uint32_t id)
{
    struct client *c = data;
    ssize_t i;
    if ((i = array_find(&c->nodes, id)) >= 0)
        node_free(array_take(&c->nodes, i));
    if ((i = array_find(&c->ports, id)) >= 0)
        port_free(array_take(&c->ports, i));
    /* Links are keyed by output port, so this matches when the removed object is that port, and
       its link entry goes with it. */
    if ((i = array_find(&c->links, id)) >= 0)
        link_free(array_take(&c->links, i));
}

static const struct pw_registry_events registry_events = {
    PW_VERSION_REGISTRY_EVENTS,
    .global = registry_global,
    .global_remove = registry_global_remove,
};

int main(int argc, char **argv)
{
    struct client c = {.mic_id = SPA_ID_INVALID};

    const int failed = client_start(&c.base, argc, argv, &core_events, &mic_events, &registry_events);
    if (failed)
        return failed;

    /* The loop is quit at the end of each wait, not just at the end of the client, so a return
       from the run only means that the flags need checking again. */
    while (!c.finished && !c.base.broken)
    {
        if (!c.base.expected && c.links_made > 0 && !c.base.stay)
        {
            /* Every answer up to here has been dispatched, and with it every link walk. */
            round_trip(&c);
            /* Searches from the lowest id. If a port is still waiting, the client goes round again
               instead of finishing. */
            struct port_entry *left = c.virt_fl && c.virt_fr ? next_to_link(&c, -1) : NULL;
            if (!left)
                c.finished = true;
            continue;
        }
        pw_main_loop_run(c.base.loop);
    }

    /* Losing the connection after the work is finished does not count as a failure, but a refused
       microphone does in any case. */
    int status = c.base.broken && !c.finished ? EXIT_FAILURE : EXIT_SUCCESS;
    if (c.base.mic_failed)
        status = EXIT_FAILURE;

    /* Taking from the end avoids shifting the rest each time. */
    while (c.links.count)
        link_free(array_take(&c.links, c.links.count - 1));
    while (c.ports.count)
        port_free(array_take(&c.ports, c.ports.count - 1));
    while (c.nodes.count)
        node_free(array_take(&c.nodes, c.nodes.count - 1));
    while (c.refused.count)
        free(array_take(&c.refused, c.refused.count - 1));
    /* These two are not in the ports table, so the loops above did not free them. */
    if (c.virt_fl)
        port_free(c.virt_fl);
    if (c.virt_fr)
        port_free(c.virt_fr);
    free(c.links.items);
    free(c.ports.items);
    free(c.nodes.items);
    free(c.refused.items);

    /* Comes last because the proxies freed above belong to the core it disconnects. */
    client_close(&c.base);
    return status;
}
