/* auto-route: sends every application playback stream to one sink, until SIGINT or SIGTERM:
 *
 *   $ auto-route alsa_output.usb-headset
 *
 * Each output port of a stream ("Stream/Output/Audio") is linked to the sink's input port of
 * the same audio.channel (a MONO port to FL and FR), and the stream's links to any other sink
 * are destroyed; for the streams there at start and those that come later. The links are made
 * without object.linger: they are this program's routing and go when it exits. */

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pipewire/pipewire.h>
#include <spa/utils/result.h>

/* Builds a picture of the graph from registry events and works out the routing from it afresh.
   registry_global files nodes, ports and links in one list, registry_global_remove takes them out,
   and both then call route(), which joins the entries by id: a link to its ports, a port to its
   node. Links that route() asks for are also kept in a second list, so a later pass does not ask
   again before the registry has announced them. All of this runs in callbacks of the one main
   loop, so the shared lists need no lock. */
enum kind
{
    STREAM,
    SINK,
    OTHER_SINK,
    OUT_PORT,
    IN_PORT,
    LINK,
};

/* What the registry announced of one object, as much as the routing needs. */
struct object
{
    struct spa_list link;
    uint32_t id;
    enum kind kind;
    uint32_t node;              /* a port's node */
    char channel[16];           /* a port's audio.channel */
    uint32_t out_port, in_port; /* a link's ports */
    bool destroyed;             /* a link asked to go, until the registry drops it */
};

/* A link this program asked for; it goes when the link does. */
struct made
{
    struct spa_list link;
    uint32_t out_port, in_port;
    /* Owned by this entry; made_free destroys it. */
    struct pw_proxy *proxy;
    struct spa_hook listener;
};

struct data
{
    const char *sink_name;
    struct pw_main_loop *loop;
    struct pw_core *core;
    struct pw_registry *registry;
    struct spa_list objects, made;
    int status;
};

/* A linear search by id. NULL means the id was not announced or is of a kind not filed here, and
   route() takes that as "nothing to do yet". */
static struct object *find(struct data *d, uint32_t id)
{
    struct object *o;
    spa_list_for_each(o, &d->objects, link) if (o->id == id) return o;
    return NULL;
}

/* Used when the daemon drops a link and again at exit. The hook sits inside m and on the proxy's
   listener list, so it is taken off before the proxy is destroyed and m freed. */
static void made_free(struct made *m)
{
    spa_list_remove(&m->link);
    spa_hook_remove(&m->listener);
    pw_proxy_destroy(m->proxy);
    free(m);
}

/* The object is the struct made given to pw_proxy_add_listener. Were the entry kept, linked()
   would go on reporting the pair as linked and it could not be made again. */
static void made_removed(void *object)
{
    made_free(object);
}

/* The daemon removes a link it could not make; the entry goes then. */
static void made_error(void *object, int seq, int res, const char *message)
{
    (void)object;
    (void)seq;
    fprintf(stderr, "auto-route: a link failed: %s (%s)\n", message, spa_strerror(res));
}

static const struct pw_proxy_events made_events = {
    PW_VERSION_PROXY_EVENTS,
    .removed = made_removed,
    .error = made_error,
};

/* Looks in both lists: the registry's links include those made by other programs, while a link
   just asked for is in d->made alone until it is announced. */
static bool linked(struct data *d, uint32_t out_port, uint32_t in_port)
{
    struct object *o;
    spa_list_for_each(o, &d->objects, link) if (o->kind == LINK && o->out_port == out_port &&
                                                o->in_port == in_port) return true;
    struct made *m;
    spa_list_for_each(m, &d->made, link) if (m->out_port == out_port && m->in_port == in_port) return true;
    return false;
}

/* The entry joins d->made only once there is a proxy, so a failure here leaves nothing behind and
   a later route() tries the pair again. */
static void make_link(struct data *d, uint32_t out_port, uint32_t in_port)
{
    if (linked(d, out_port, in_port))
        return;
    struct made *m = calloc(1, sizeof(*m));
    if (m == NULL)
        return;
    /* The ids travel as text properties; the largest, 4294967295, takes 10 digits and the
       terminator, 11 bytes of the 16. */
    char out[16], in[16];
    snprintf(out, sizeof(out), "%u", out_port);
    snprintf(in, sizeof(in), "%u", in_port);
    const struct spa_dict_item items[] = {
        SPA_DICT_ITEM_INIT(PW_KEY_LINK_OUTPUT_PORT, out),
        SPA_DICT_ITEM_INIT(PW_KEY_LINK_INPUT_PORT, in),
    };
    /* A proxy comes back before the daemon has answered, so it does not mean that the link exists;
       the outcome arrives through made_events. */
    m->proxy = pw_core_create_object(d->core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK,
                                     &SPA_DICT_INIT_ARRAY(items), 0);
    if (m->proxy == NULL)
    {
        free(m);
        return;
    }
    m->out_port = out_port;
    m->in_port = in_port;
    pw_proxy_add_listener(m->proxy, &m->listener, &made_events, m);
    spa_list_append(&d->made, &m->link);
}

/* Brings the graph to the routing wanted; called whenever the registry changes. */
static void route(struct data *d)
{
    struct object *sink = NULL, *o, *p;
    spa_list_for_each(o, &d->objects, link) if (o->kind == SINK) sink = o;
    /* While the wanted sink is absent nothing is made or destroyed, so streams keep the links they
       have. */
    if (sink == NULL)
        return;
    spa_list_for_each(o, &d->objects, link)
    {
        /* A port may be announced before its node. It is skipped then, and the node's own
           announcement runs route() again. */
        struct object *from = find(d, o->node);
        if (o->kind != OUT_PORT || from == NULL || from->kind != STREAM)
            continue;
        /* Walks the same list inside the outer walk; make_link appends to d->made and leaves
           d->objects alone, so neither walk is disturbed. */
        spa_list_for_each(p, &d->objects, link)
        {
            if (p->kind != IN_PORT || p->node != sink->id)
                continue;
            /* With sink ports 60 (FL) and 61 (FR), a stream's FL port 70 gets the link 70-60, and
               a MONO port 80 gets both 80-60 and 80-61. */
            if (spa_streq(o->channel, p->channel) ||
                (spa_streq(o->channel, "MONO") &&
                 (spa_streq(p->channel, "FL") || spa_streq(p->channel, "FR"))))
                make_link(d, o->id, p->id);
        }
    }
    /* Follows each link from its two ports back to their nodes. A link into a node that is no
       sink, such as a recorder, finds no node entry and is left alone. */
    spa_list_for_each(o, &d->objects, link)
    {
        struct object *out = o->kind == LINK ? find(d, o->out_port) : NULL;
        struct object *in = o->kind == LINK ? find(d, o->in_port) : NULL;
        struct object *from = out ? find(d, out->node) : NULL, *to = in ? find(d, in->node) : NULL;
        if (from && to && from->kind == STREAM && to->kind == OTHER_SINK && !o->destroyed)
        {
            pw_registry_destroy(d->registry, o->id);
            /* The link stays in the list until the registry drops it; without this mark each pass
               before then would ask for its removal again. */
            o->destroyed = true;
        }
    }
}

/* A missing or malformed number becomes SPA_ID_INVALID, which matches no announced object: "41"
   gives 41, "41x" gives SPA_ID_INVALID. */
static uint32_t number(const struct spa_dict *props, const char *key)
{
    const char *value = spa_dict_lookup(props, key);
    uint32_t n = SPA_ID_INVALID;
    return value && spa_atou32(value, &n, 10) ? n : SPA_ID_INVALID;
}

static void registry_global(void *object, uint32_t id, uint32_t permissions, const char *type,
                            uint32_t version, const struct spa_dict *props)
{
    struct data *d = object;
    (void)permissions;
    (void)version;
    if (props == NULL)
        return;
    /* Filled on the stack first, so that the early returns for unwanted types and classes have
       nothing to free. */
    struct object o = {.id = id, .node = number(props, PW_KEY_NODE_ID)};
    if (strcmp(type, PW_TYPE_INTERFACE_Node) == 0)
    {
        const char *media_class = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
        if (spa_streq(media_class, "Stream/Output/Audio"))
            o.kind = STREAM;
        else if (spa_streq(media_class, "Audio/Sink"))
            o.kind = spa_streq(spa_dict_lookup(props, PW_KEY_NODE_NAME), d->sink_name) ? SINK : OTHER_SINK;
        else
            return;
    }
    else if (strcmp(type, PW_TYPE_INTERFACE_Port) == 0)
    {
        const char *channel = spa_dict_lookup(props, PW_KEY_AUDIO_CHANNEL);
        /* Whatever is not "out" is filed as an input port. */
        o.kind = spa_streq(spa_dict_lookup(props, PW_KEY_PORT_DIRECTION), "out") ? OUT_PORT : IN_PORT;
        snprintf(o.channel, sizeof(o.channel), "%s", channel ? channel : "");
    }
    else if (strcmp(type, PW_TYPE_INTERFACE_Link) == 0)
    {
        o.kind = LINK;
        o.out_port = number(props, PW_KEY_LINK_OUTPUT_PORT);
        o.in_port = number(props, PW_KEY_LINK_INPUT_PORT);
    }
    else
        return;
    struct object *copy = malloc(sizeof(*copy));
    if (copy == NULL)
        return;
    *copy = o;
    spa_list_append(&d->objects, &copy->link);
    /* Objects come one at a time, so the one that completes a route can be a node, a port or the
       sink itself; hence a pass after each. */
    route(d);
}

static void registry_global_remove(void *object, uint32_t id)
{
    /* Ids of objects that were not filed are ignored. An entry in d->made is not touched here; it
       goes by its proxy's removed event. */
    struct object *o = find(object, id);
    if (o == NULL)
        return;
    spa_list_remove(&o->link);
    free(o);
    route(object);
}

static const struct pw_registry_events registry_events = {
    PW_VERSION_REGISTRY_EVENTS,
    .global = registry_global,
    .global_remove = registry_global_remove,
};

static void core_error(void *object, uint32_t id, int seq, int res, const char *message)
{
    struct data *d = object;
    (void)seq;
    /* Errors on other objects do not end the program; a failed link is reported by made_error. */
    if (id != PW_ID_CORE)
        return;
    fprintf(stderr, "auto-route: %s (%s)\n", message, spa_strerror(res));
    d->status = 1;
    pw_main_loop_quit(d->loop);
}

static const struct pw_core_events core_events = {
    PW_VERSION_CORE_EVENTS,
    .error = core_error,
};

/* Called from the loop as an ordinary event, not inside the signal handler, so loop functions may
   be used. */
static void on_signal(void *object, int signal_number)
{
    struct data *d = object;
    (void)signal_number;
    pw_main_loop_quit(d->loop);
}

int main(int argc, char **argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: %s <sink node.name>\n", argv[0]);
        return 2;
    }
    struct data d = {.sink_name = argv[1]};
    /* An empty list head points at itself, so zeroed memory will not do; both lists must be set up
       before the first event. */
    spa_list_init(&d.objects);
    spa_list_init(&d.made);
    pw_init(&argc, &argv);

    d.loop = pw_main_loop_new(NULL);
    struct pw_loop *loop = pw_main_loop_get_loop(d.loop);
    pw_loop_add_signal(loop, SIGINT, on_signal, &d);
    pw_loop_add_signal(loop, SIGTERM, on_signal, &d);
    struct pw_context *context = pw_context_new(loop, NULL, 0);
    d.core = pw_context_connect(context, NULL, 0);
    if (d.core == NULL)
    {
        fprintf(stderr, "auto-route: cannot connect to the PipeWire daemon\n");
        return 1;
    }
    struct spa_hook core_listener, registry_listener;
    pw_core_add_listener(d.core, &core_listener, &core_events, &d);
    d.registry = pw_core_get_registry(d.core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(d.registry, &registry_listener, &registry_events, &d);

    pw_main_loop_run(d.loop);

    /* The links go first, while the core their proxies belong to is still connected; the _safe
       walks are needed because each step frees its entry. */
    struct made *m, *next_made;
    spa_list_for_each_safe(m, next_made, &d.made, link) made_free(m);
    struct object *o, *next;
    spa_list_for_each_safe(o, next, &d.objects, link) free(o);
    spa_hook_remove(&registry_listener);
    pw_proxy_destroy((struct pw_proxy *)d.registry);
    spa_hook_remove(&core_listener);
    pw_core_disconnect(d.core);
    pw_context_destroy(context);
    pw_main_loop_destroy(d.loop);
    pw_deinit();
    return d.status;
}
