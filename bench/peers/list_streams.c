/* list-streams: the work of `tolvane --list-targets` on libpipewire alone: the announcements read
 * in place, only the nodes announced as playback streams (media.class "Stream/Output/Audio")
 * bound, one sync after the announcements and one after the binds' descriptions; then each
 * stream's name printed once (application.name, else application.process.binary, else
 * node.name; empty names and "Chromium input" left out, as the tool does), and exit. The
 * yardstick of bench/list_targets.sh. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pipewire/pipewire.h>
#include <spa/utils/result.h>

struct stream
{
    struct spa_list link;
    struct pw_proxy *proxy;
    struct spa_hook listener;
    char *name;
};

struct data
{
    struct pw_main_loop *loop;
    struct pw_core *core;
    struct pw_registry *registry;
    struct spa_list streams;
    unsigned count;
    int sync;
    int round;
    int status;
};

static const char *nonempty(const struct spa_dict *props, const char *key)
{
    const char *value = spa_dict_lookup(props, key);
    return value != NULL && value[0] != '\0' ? value : NULL;
}

static void node_info(void *object, const struct pw_node_info *info)
{
    struct stream *s = object;
    if (s->name != NULL || info->props == NULL)
        return;
    const char *name = nonempty(info->props, PW_KEY_APP_NAME);
    if (name == NULL)
        name = nonempty(info->props, PW_KEY_APP_PROCESS_BINARY);
    if (name == NULL)
        name = spa_dict_lookup(info->props, PW_KEY_NODE_NAME);
    s->name = strdup(name != NULL ? name : "");
}

static const struct pw_node_events node_events = {
    PW_VERSION_NODE_EVENTS,
    .info = node_info,
};

static void registry_global(void *object, uint32_t id, uint32_t permissions, const char *type,
                            uint32_t version, const struct spa_dict *props)
{
    struct data *d = object;
    (void)permissions;
    (void)version;
    if (strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || props == NULL)
        return;
    const char *media_class = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    if (media_class == NULL || strcmp(media_class, "Stream/Output/Audio") != 0)
        return;
    struct stream *s = calloc(1, sizeof(*s));
    if (s == NULL)
        return;
    s->proxy = pw_registry_bind(d->registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0);
    if (s->proxy == NULL)
    {
        free(s);
        return;
    }
    pw_proxy_add_object_listener(s->proxy, &s->listener, &node_events, s);
    spa_list_append(&d->streams, &s->link);
    d->count++;
}

static const struct pw_registry_events registry_events = {
    PW_VERSION_REGISTRY_EVENTS,
    .global = registry_global,
};

static void core_done(void *object, uint32_t id, int seq)
{
    struct data *d = object;
    if (id != PW_ID_CORE || seq != d->sync)
        return;
    /* The first done ends the announcements, the second the descriptions of the binds. */
    if (++d->round == 1)
        d->sync = pw_core_sync(d->core, PW_ID_CORE, 0);
    else
        pw_main_loop_quit(d->loop);
}

static void core_error(void *object, uint32_t id, int seq, int res, const char *message)
{
    struct data *d = object;
    (void)seq;
    /* A stream gone before its bind was answered: it is not listed. */
    if (id != PW_ID_CORE)
        return;
    fprintf(stderr, "list-streams: %s (%s)\n", message, spa_strerror(res));
    d->status = 1;
    pw_main_loop_quit(d->loop);
}

static const struct pw_core_events core_events = {
    PW_VERSION_CORE_EVENTS,
    .done = core_done,
    .error = core_error,
};

static int by_name(const void *a, const void *b)
{
    return strcmp(*(char *const *)a, *(char *const *)b);
}

int main(int argc, char **argv)
{
    struct data d = {.status = 0};
    spa_list_init(&d.streams);
    pw_init(&argc, &argv);

    d.loop = pw_main_loop_new(NULL);
    struct pw_context *context = pw_context_new(pw_main_loop_get_loop(d.loop), NULL, 0);
    d.core = pw_context_connect(context, NULL, 0);
    if (d.core == NULL)
    {
        fprintf(stderr, "list-streams: cannot connect to the PipeWire daemon\n");
        return 1;
    }
    struct spa_hook core_listener, registry_listener;
    pw_core_add_listener(d.core, &core_listener, &core_events, &d);
    d.registry = pw_core_get_registry(d.core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(d.registry, &registry_listener, &registry_events, &d);
    d.sync = pw_core_sync(d.core, PW_ID_CORE, 0);

    pw_main_loop_run(d.loop);

    /* Each name once: sorted, and a name like the one before it left out. */
    char **names = calloc(d.count + 1, sizeof(*names));
    unsigned n = 0;
    struct stream *s, *next;
    spa_list_for_each(s, &d.streams, link)
    {
        if (s->name != NULL && s->name[0] != '\0' && strcmp(s->name, "Chromium input") != 0)
            names[n++] = s->name;
    }
    qsort(names, n, sizeof(*names), by_name);
    for (unsigned i = 0; d.status == 0 && i < n; i++)
    {
        if (i == 0 || strcmp(names[i], names[i - 1]) != 0)
            printf("%s\n", names[i]);
    }
    free(names);

    spa_list_for_each_safe(s, next, &d.streams, link)
    {
        spa_hook_remove(&s->listener);
        pw_proxy_destroy(s->proxy);
        free(s->name);
        free(s);
    }
    spa_hook_remove(&registry_listener);
    pw_proxy_destroy((struct pw_proxy *)d.registry);
    spa_hook_remove(&core_listener);
    pw_core_disconnect(d.core);
    pw_context_destroy(context);
    pw_main_loop_destroy(d.loop);
    pw_deinit();
    return d.status;
}
