/* The fastest route to the microphone mode's links, on libpipewire alone.
 *
 *   fast_client TARGET [LINKS] [--stay]
 *
 * Same arguments, microphone, links and lines as plain_client, but it never waits inside a handler:
 * - what it needs of a node or a port (node.name, node.id, port.direction, audio.channel) it reads from the
 *   registry's announcement, so it binds nothing;
 * - a link that can be made when a port is announced is created at once, without waiting for its answer;
 * - while announcements arrive one sync is kept outstanding, and on its done every port that has become
 *   linkable meanwhile (its node or the microphone's inputs arrived later) is linked.
 * A link's "Link   : " line is printed when the daemon describes the new link, a refusal goes to stderr and
 * that port is not tried again. It exits once LINKS links exist; with LINKS 0 (or absent) once a done after
 * the first link finds nothing linkable and no answer outstanding. --stay keeps it running after that.
 *
 * Objects are kept in one table indexed by global id (the daemon hands out small, dense ids), so every
 * lookup is constant time and the memory is a few bytes per object.
 *
 * Built with NEGOTIATED=1 (negotiated_client) a link counts, and gets its line, only once its state is paused
 * or active, as the tool's does; one that ends in the error state gets "Link   : TARGET:PORT -> failed: ..."
 * on stdout, is destroyed and counts as answered, as does a refusal. Like the tool it requests no link into
 * an input of the microphone that already takes MAX_INTO_INPUT of its links (PipeWire 0.3 mixes no more, and
 * fails the rest): such a port gets its "failed" line at once. */

#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pipewire/pipewire.h>
#include <spa/param/audio/raw.h>
#include <spa/utils/result.h>
#include <spa/utils/string.h>

#include "client_common.h"

#ifndef NEGOTIATED
#define NEGOTIATED 0
#endif
#define MAX_INTO_INPUT 128u

/* Ids above this are not the daemon's: skipped rather than given a table that large. */
#define MAX_ID (1u << 22)

enum kind
{
    KIND_NONE,
    KIND_NODE,
    KIND_PORT,
};

enum flags
{
    NODE_MATCHES = 1 << 0,
    PORT_INPUT = 1 << 1,
    PORT_FL = 1 << 2,
    PORT_HAS_NODE = 1 << 3,
    /* A link was requested for this output port; it stays set once made or refused. */
    PORT_LINK_REQUESTED = 1 << 4,
};

struct object
{
    uint8_t kind;
    uint8_t flags;
    uint32_t node_id;
};

struct link_entry
{
    struct client *c;
    uint32_t output, input;
    struct pw_proxy *proxy;
    struct spa_hook listener;
    struct spa_hook proxy_listener;
    bool answered;
    /* Its error-state link was destroyed (negotiated_client only). */
    bool dropped;
};

struct client
{
    /* First, so that the shared handlers can take the client for it. */
    struct client_base base;

    uint32_t mic_id;
    uint32_t mic_fl, mic_fr;

    struct object *objects;
    size_t capacity;

    struct link_entry **links;
    size_t link_count, link_capacity;

    int sync_seq;
    bool sync_outstanding;
    unsigned links_made, unanswered;
    /* Links requested into the microphone's FL and FR inputs (negotiated_client only). */
    unsigned into_fl, into_fr;
    bool finished;
};

static void *grow(void *items, size_t *capacity, size_t need, size_t size)
{
    if (need <= *capacity)
        return items;
    size_t capacity_new = *capacity ? *capacity : 64;
    while (capacity_new < need)
        capacity_new *= 2;
    items = realloc(items, capacity_new * size);
    if (!items)
    {
        client_out_of_memory();
    }
    memset((char *)items + *capacity * size, 0, (capacity_new - *capacity) * size);
    *capacity = capacity_new;
    return items;
}

static struct object *object_at(struct client *c, uint32_t id)
{
    return id < c->capacity ? &c->objects[id] : NULL;
}

static void request_sync(struct client *c)
{
    if (c->sync_outstanding || c->base.broken)
        return;
    c->sync_seq = pw_core_sync(c->base.core, PW_ID_CORE, c->sync_seq);
    if (c->sync_seq < 0)
    {
        c->base.broken = true;
        pw_main_loop_quit(c->base.loop);
        return;
    }
    c->sync_outstanding = true;
}

static void finish(struct client *c)
{
    c->finished = true;
    pw_main_loop_quit(c->base.loop);
}

/* Linking. */

static void link_answered(struct link_entry *l)
{
    if (l->answered)
        return;
    l->answered = true;
    l->c->unanswered--;
}

/* A link that has its final answer: made, or failed in a way that is printed. */
static void link_settled(struct client *c)
{
    c->links_made++;
    if (c->base.expected && c->links_made >= c->base.expected && !c->base.stay)
        finish(c);
}

static void link_failed_line(const struct client *c, uint32_t output, const char *message)
{
    printf("Link   : %s:%u -> failed: %s\n", c->base.target, output, message);
    fflush(stdout);
}

static void link_info(void *data, const struct pw_link_info *info)
{
    struct link_entry *l = data;
    struct client *c = l->c;
    if (l->answered)
        return;
    if (NEGOTIATED)
    {
        if (info->state == PW_LINK_STATE_ERROR)
        {
            link_answered(l);
            link_failed_line(c, l->output, info->error ? info->error : "the link failed");
            /* Like the tool, a link that carries nothing goes. */
            l->dropped = true;
            spa_hook_remove(&l->listener);
            spa_hook_remove(&l->proxy_listener);
            pw_proxy_destroy(l->proxy);
            link_settled(c);
            return;
        }
        if (info->state != PW_LINK_STATE_PAUSED && info->state != PW_LINK_STATE_ACTIVE)
            return;
    }
    link_answered(l);
    client_print_link(c->base.target, l->output, l->input);
    link_settled(c);
}

static const struct pw_link_events link_events = {
    PW_VERSION_LINK_EVENTS,
    .info = link_info,
};

static void link_error(void *data, int seq, int res, const char *message)
{
    struct link_entry *l = data;
    (void)seq;
    if (l->answered)
        return;
    link_answered(l);
    fprintf(stderr, "the daemon refused the link %u -> %u: %s (%s)\n", l->output, l->input, message,
            spa_strerror(res));
    if (NEGOTIATED)
    {
        link_failed_line(l->c, l->output, message);
        link_settled(l->c);
    }
}

static const struct pw_proxy_events link_proxy_events = {
    PW_VERSION_PROXY_EVENTS,
    .error = link_error,
};

static bool linkable(struct client *c, uint32_t id)
{
    const struct object *p = object_at(c, id);
    if (!p || p->kind != KIND_PORT || (p->flags & (PORT_INPUT | PORT_LINK_REQUESTED)) ||
        !(p->flags & PORT_HAS_NODE))
        return false;
    const struct object *n = object_at(c, p->node_id);
    return n && n->kind == KIND_NODE && (n->flags & NODE_MATCHES);
}

static void create_link(struct client *c, uint32_t output)
{
    struct object *p = &c->objects[output];
    const bool fl = p->flags & PORT_FL;
    const uint32_t input = fl ? c->mic_fl : c->mic_fr;
    if (NEGOTIATED)
    {
        unsigned *into = fl ? &c->into_fl : &c->into_fr;
        if (*into >= MAX_INTO_INPUT)
        {
            p->flags |= PORT_LINK_REQUESTED;
            link_failed_line(c, output,
                             fl ? "the microphone's FL input holds 128 links, as many as it takes"
                                : "the microphone's FR input holds 128 links, as many as it takes");
            link_settled(c);
            return;
        }
        (*into)++;
    }
    char in[16], out[16];
    snprintf(in, sizeof(in), "%u", input);
    snprintf(out, sizeof(out), "%u", output);
    const struct spa_dict_item items[] = {
        SPA_DICT_ITEM_INIT(PW_KEY_LINK_INPUT_PORT, in),
        SPA_DICT_ITEM_INIT(PW_KEY_LINK_OUTPUT_PORT, out),
    };
    const struct spa_dict props = SPA_DICT_INIT_ARRAY(items);
    struct pw_proxy *proxy = pw_core_create_object(c->base.core, "link-factory", PW_TYPE_INTERFACE_Link,
                                                   PW_VERSION_LINK, &props, 0);
    if (!proxy)
    {
        c->base.broken = true;
        pw_main_loop_quit(c->base.loop);
        return;
    }
    p->flags |= PORT_LINK_REQUESTED;

    c->links = grow(c->links, &c->link_capacity, c->link_count + 1, sizeof(*c->links));
    struct link_entry *l = calloc(1, sizeof(*l));
    if (!l)
    {
        client_out_of_memory();
    }
    *l = (struct link_entry){.c = c, .output = output, .input = input, .proxy = proxy};
    pw_proxy_add_object_listener(proxy, &l->listener, &link_events, l);
    pw_proxy_add_listener(proxy, &l->proxy_listener, &link_proxy_events, l);
    c->links[c->link_count++] = l;
    c->unanswered++;
}

static bool mic_ready(const struct client *c)
{
    return c->mic_fl != SPA_ID_INVALID && c->mic_fr != SPA_ID_INVALID;
}

static void link_everything(struct client *c)
{
    if (!mic_ready(c))
        return;
    for (uint32_t id = 0; id < c->capacity && !c->base.broken; id++)
        if (linkable(c, id))
            create_link(c, id);
}

/* A port of the microphone, known once both its announcement and the microphone's id are in. */
static void note_mic_port(struct client *c, uint32_t id)
{
    const struct object *p = &c->objects[id];
    if (c->mic_id == SPA_ID_INVALID || !(p->flags & PORT_HAS_NODE) || p->node_id != c->mic_id ||
        !(p->flags & PORT_INPUT))
        return;
    if (p->flags & PORT_FL)
        c->mic_fl = id;
    else
        c->mic_fr = id;
}

/* The core: the one sync, and the lost connection. */

static void core_done(void *data, uint32_t id, int seq)
{
    struct client *c = data;
    if (id != PW_ID_CORE || seq != c->sync_seq)
        return;
    c->sync_outstanding = false;
    link_everything(c);
    if (!c->base.expected && !c->base.stay && c->links_made > 0 && c->unanswered == 0 && !c->sync_outstanding)
    {
        finish(c);
        return;
    }
    /* Answers to the links just requested come before the next done. */
    if (c->unanswered > 0 && !c->base.expected)
        request_sync(c);
}

static const struct pw_core_events core_events = {
    PW_VERSION_CORE_EVENTS,
    .done = core_done,
    .error = client_core_error,
};

/* The virtual microphone. */

static void mic_bound(void *data, uint32_t global_id)
{
    struct client *c = data;
    c->mic_id = global_id;
    for (uint32_t id = 0; id < c->capacity; id++)
        if (c->objects[id].kind == KIND_PORT)
            note_mic_port(c, id);
    request_sync(c);
}

static const struct pw_proxy_events mic_events = {
    PW_VERSION_PROXY_EVENTS,
    .bound = mic_bound,
    .error = client_mic_error,
};

/* The registry: announcements are recorded, nothing is bound. */

static void registry_global(void *data, uint32_t id, uint32_t permissions, const char *type, uint32_t version,
                            const struct spa_dict *props)
{
    struct client *c = data;
    (void)permissions;
    (void)version;
    const bool node = spa_streq(type, PW_TYPE_INTERFACE_Node);
    if ((!node && !spa_streq(type, PW_TYPE_INTERFACE_Port)) || id >= MAX_ID || c->finished || c->base.broken)
        return;
    c->objects = grow(c->objects, &c->capacity, (size_t)id + 1, sizeof(*c->objects));
    struct object *o = &c->objects[id];
    *o = (struct object){.kind = node ? KIND_NODE : KIND_PORT};

    if (node)
    {
        const char *name = props ? spa_dict_lookup(props, PW_KEY_NODE_NAME) : NULL;
        if (name && strstr(name, c->base.target))
            o->flags |= NODE_MATCHES;
    }
    else
    {
        const char *owner = props ? spa_dict_lookup(props, PW_KEY_NODE_ID) : NULL;
        const char *direction = props ? spa_dict_lookup(props, PW_KEY_PORT_DIRECTION) : NULL;
        const char *channel = props ? spa_dict_lookup(props, PW_KEY_AUDIO_CHANNEL) : NULL;
        if (owner && spa_atou32(owner, &o->node_id, 10))
            o->flags |= PORT_HAS_NODE;
        if (spa_streq(direction, "in"))
            o->flags |= PORT_INPUT;
        if (spa_streq(channel, "FL"))
            o->flags |= PORT_FL;
        note_mic_port(c, id);
        if (mic_ready(c) && linkable(c, id))
            create_link(c, id);
    }
    /* A node may announce its ports before itself, the microphone's inputs may come after the targets':
     * the done of this sync links whatever became linkable. */
    request_sync(c);
}

static void registry_global_remove(void *data, uint32_t id)
{
    struct client *c = data;
    struct object *o = object_at(c, id);
    if (!o)
        return;
    if (id == c->mic_fl)
        c->mic_fl = SPA_ID_INVALID;
    if (id == c->mic_fr)
        c->mic_fr = SPA_ID_INVALID;
    *o = (struct object){.kind = KIND_NONE};
}

static const struct pw_registry_events registry_events = {
    PW_VERSION_REGISTRY_EVENTS,
    .global = registry_global,
    .global_remove = registry_global_remove,
};

int main(int argc, char **argv)
{
    struct client c = {.mic_id = SPA_ID_INVALID, .mic_fl = SPA_ID_INVALID, .mic_fr = SPA_ID_INVALID};

    const int failed = client_start(&c.base, argc, argv, &core_events, &mic_events, &registry_events);
    if (failed)
        return failed;

    /* Handlers only quit the loop, so one run lasts until the end. */
    pw_main_loop_run(c.base.loop);

    int status = c.base.broken ? EXIT_FAILURE : EXIT_SUCCESS;
    if (c.base.broken && !c.finished && !c.base.mic_failed)
        fprintf(stderr, "%s: connection to the PipeWire daemon lost\n", argv[0]);

    for (size_t i = 0; i < c.link_count; i++)
    {
        if (c.links[i]->dropped)
        {
            free(c.links[i]);
            continue;
        }
        spa_hook_remove(&c.links[i]->listener);
        spa_hook_remove(&c.links[i]->proxy_listener);
        pw_proxy_destroy(c.links[i]->proxy);
        free(c.links[i]);
    }
    free(c.links);
    free(c.objects);

    client_close(&c.base);
    return status;
}
