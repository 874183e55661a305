/* who-plays: lists the application playback streams (media.class "Stream/Output/Audio"), those
 * already playing and those that come later, and follows them until SIGINT or SIGTERM:
 *
 *   $ who-plays
 *   + 41 Firefox  Big Buck Bunny     a stream appeared: node id, application, media name
 *   - 41 Firefox  Big Buck Bunny     it went
 *
 * The registry does not announce media.name, so each stream is bound for its info. */

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pipewire/pipewire.h>
#include <spa/utils/result.h>

/* Follows playback streams by binding each one and waiting for its info. registry_global binds the
   node and lists it silently; node_info, called when the daemon sends the details, composes the
   line and prints it with a plus; registry_global_remove prints the same line with a minus and
   frees the entry. The stored line doubles as the mark that a stream was shown, so a minus comes
   only after its plus. */
struct stream
{
    struct spa_list link;
    uint32_t id;
    struct pw_proxy *proxy;
    struct spa_hook listener;
    char line[512]; /* "<id> <name>  <media.name>", empty until its info came */
};

struct data
{
    struct pw_main_loop *loop;
    struct pw_core *core;
    struct pw_registry *registry;
    struct spa_list streams;
    int status;
};

/* Info events come again whenever the node changes. Only the first with properties is used, so a
   later change of media name is not shown and the removal repeats the text first printed. */
static void node_info(void *object, const struct pw_node_info *info)
{
    struct stream *s = object;
    if (s->line[0] != '\0' || info->props == NULL)
        return;
    const char *name = spa_dict_lookup(info->props, PW_KEY_APP_NAME);
    if (name == NULL)
        name = spa_dict_lookup(info->props, PW_KEY_NODE_NAME);
    const char *media = spa_dict_lookup(info->props, PW_KEY_MEDIA_NAME);
    /* The id comes first, so the line is not empty even when both names are missing, and the test
       above holds. Text beyond 511 bytes is cut off. */
    snprintf(s->line, sizeof(s->line), "%u %s  %s", s->id, name ? name : "", media ? media : "");
    printf("+ %s\n", s->line);
    /* Lets a reader at the other end of a pipe see the stream as it appears. */
    fflush(stdout);
}

static const struct pw_node_events node_events = {
    PW_VERSION_NODE_EVENTS,
    .info = node_info,
};

/* Shared by removal and exit. The hook lies inside s and must leave the proxy's listener list
   before both are released. */
static void stream_free(struct stream *s)
{
    spa_list_remove(&s->link);
    spa_hook_remove(&s->listener);
    pw_proxy_destroy(s->proxy);
    free(s);
}

static void registry_global(void *object, uint32_t id, uint32_t permissions, const char *type,
                            uint32_t version, const struct spa_dict *props)
{
    struct data *d = object;
    (void)permissions;
    (void)version;
    if (strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || props == NULL ||
        !spa_streq(spa_dict_lookup(props, PW_KEY_MEDIA_CLASS), "Stream/Output/Audio"))
        return;
    struct stream *s = calloc(1, sizeof(*s));
    if (s == NULL)
        return;
    s->id = id;
    /* The binding is what brings the info events; the announcement's properties serve only to
       choose the node. */
    s->proxy = pw_registry_bind(d->registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0);
    if (s->proxy == NULL)
    {
        free(s);
        return;
    }
    /* The object listener receives the node's own events, here info, with s as their data; s must
       therefore outlive the hook. */
    pw_proxy_add_object_listener(s->proxy, &s->listener, &node_events, s);
    spa_list_append(&d->streams, &s->link);
}

static void registry_global_remove(void *object, uint32_t id)
{
    struct data *d = object;
    struct stream *s;
    /* Ids of other objects match no entry and fall through. The walk ends right after the free, so
       it does not step from freed memory. */
    spa_list_for_each(s, &d->streams, link)
    {
        if (s->id != id)
            continue;
        /* One that went before its info came was never listed. */
        if (s->line[0] != '\0')
            printf("- %s\n", s->line);
        fflush(stdout);
        stream_free(s);
        return;
    }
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
    /* A stream can go before its bind is answered, which gives an error on that object alone; only
       a core error ends the program. */
    if (id != PW_ID_CORE)
        return;
    fprintf(stderr, "who-plays: %s (%s)\n", message, spa_strerror(res));
    d->status = 1;
    pw_main_loop_quit(d->loop);
}

static const struct pw_core_events core_events = {
    PW_VERSION_CORE_EVENTS,
    .error = core_error,
};

/* The loop delivers the signal as an ordinary event, so main gets to run its cleanup. */
static void on_signal(void *object, int signal_number)
{
    struct data *d = object;
    (void)signal_number;
    pw_main_loop_quit(d->loop);
}

int main(int argc, char **argv)
{
    struct data d = {.status = 0};
    spa_list_init(&d.streams);
    pw_init(&argc, &argv);

    d.loop = pw_main_loop_new(NULL);
    struct pw_loop *loop = pw_main_loop_get_loop(d.loop);
    pw_loop_add_signal(loop, SIGINT, on_signal, &d);
    pw_loop_add_signal(loop, SIGTERM, on_signal, &d);
    struct pw_context *context = pw_context_new(loop, NULL, 0);
    d.core = pw_context_connect(context, NULL, 0);
    if (d.core == NULL)
    {
        fprintf(stderr, "who-plays: cannot connect to the PipeWire daemon\n");
        return 1;
    }
    struct spa_hook core_listener, registry_listener;
    pw_core_add_listener(d.core, &core_listener, &core_events, &d);
    d.registry = pw_core_get_registry(d.core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(d.registry, &registry_listener, &registry_events, &d);

    /* Runs until a signal, which leaves the status at 0, or a core error, which makes it 1. */
    pw_main_loop_run(d.loop);

    struct stream *s, *next;
    /* Streams still playing are freed without a minus line, since they have not gone. Their
       proxies are destroyed before the registry and the core connection. */
    spa_list_for_each_safe(s, next, &d.streams, link) stream_free(s);
    spa_hook_remove(&registry_listener);
    pw_proxy_destroy((struct pw_proxy *)d.registry);
    spa_hook_remove(&core_listener);
    pw_core_disconnect(d.core);
    pw_context_destroy(context);
    pw_main_loop_destroy(d.loop);
    pw_deinit();
    return d.status;
}
