/* registry-survey: takes in the whole graph once, as a program that keeps a view of it would at
 * start: every global the registry announces, with a copy of its properties, kept in memory
 * until the sync sent after the registry request is answered; then prints how many there were
 * and exits. The yardstick of bench/graph_survey.sh. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pipewire/pipewire.h>
#include <spa/utils/result.h>

/* Copies each announced global into a list and counts them until the daemon answers a sync, then
   prints the count. main asks for the registry first and sends the sync after it, so core_done is
   reached once the announcements are in and stops the loop. The copies are not read again; they
   are made for the cost of holding them, and main frees them after printing. */
struct global
{
    struct spa_list link;
    uint32_t id, version;
    char *type;
    struct pw_properties *props;
};

struct data
{
    struct pw_main_loop *loop;
    struct spa_list globals;
    unsigned count;
    int sync;
    int status;
};

static void registry_global(void *object, uint32_t id, uint32_t permissions, const char *type,
                            uint32_t version, const struct spa_dict *props)
{
    struct data *d = object;
    (void)permissions;
    /* A global for which there is no memory is left out of both the list and the count. */
    struct global *g = calloc(1, sizeof(*g));
    if (g == NULL)
        return;
    g->id = id;
    g->version = version;
    /* The type and the properties belong to the caller and are good only during the call, hence
       the copies, which the entry owns. */
    g->type = strdup(type);
    /* A global without properties gets an empty set, so an entry is built the same way in both
       cases. */
    g->props = props ? pw_properties_new_dict(props) : pw_properties_new(NULL, NULL);
    spa_list_append(&d->globals, &g->link);
    d->count++;
}

/* Keeps the list and the count in step when an object goes during the survey: 80 announced and 1
   removed print as 80 - 1 = 79. */
static void registry_global_remove(void *object, uint32_t id)
{
    struct data *d = object;
    struct global *g;
    spa_list_for_each(g, &d->globals, link)
    {
        if (g->id != id)
            continue;
        spa_list_remove(&g->link);
        free(g->type);
        pw_properties_free(g->props);
        free(g);
        d->count--;
        return;
    }
}

static const struct pw_registry_events registry_events = {
    PW_VERSION_REGISTRY_EVENTS,
    .global = registry_global,
    .global_remove = registry_global_remove,
};

static void core_done(void *object, uint32_t id, int seq)
{
    struct data *d = object;
    /* The sequence number tells the answer to main's sync from any other done event. */
    if (id == PW_ID_CORE && seq == d->sync)
        pw_main_loop_quit(d->loop);
}

static void core_error(void *object, uint32_t id, int seq, int res, const char *message)
{
    struct data *d = object;
    (void)seq;
    fprintf(stderr, "registry-survey: error on object %u: %s (%s)\n", id, message, spa_strerror(res));
    /* An error on a single object is printed and the survey goes on; one on the core ends it with
       status 1. */
    if (id == PW_ID_CORE)
    {
        d->status = 1;
        pw_main_loop_quit(d->loop);
    }
}

static const struct pw_core_events core_events = {
    PW_VERSION_CORE_EVENTS,
    .done = core_done,
    .error = core_error,
};

int main(int argc, char **argv)
{
    struct data d = {.status = 0};
    spa_list_init(&d.globals);
    pw_init(&argc, &argv);

    d.loop = pw_main_loop_new(NULL);
    struct pw_context *context = pw_context_new(pw_main_loop_get_loop(d.loop), NULL, 0);
    struct pw_core *core = pw_context_connect(context, NULL, 0);
    if (core == NULL)
    {
        fprintf(stderr, "registry-survey: cannot connect to the PipeWire daemon\n");
        return 1;
    }
    struct spa_hook core_listener, registry_listener;
    pw_core_add_listener(core, &core_listener, &core_events, &d);
    struct pw_registry *registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(registry, &registry_listener, &registry_events, &d);
    /* Must follow the registry request: answered ahead of it, the sync would end the loop before
       the globals had come. */
    d.sync = pw_core_sync(core, PW_ID_CORE, 0);

    pw_main_loop_run(d.loop);
    /* After a core error the count may be partial, so it is not printed. */
    if (d.status == 0)
        printf("%u objects\n", d.count);

    struct global *g, *next;
    /* The _safe walk reads the next entry before this one is freed; the entries are not unlinked,
       as the list is not used again. */
    spa_list_for_each_safe(g, next, &d.globals, link)
    {
        free(g->type);
        pw_properties_free(g->props);
        free(g);
    }
    spa_hook_remove(&registry_listener);
    pw_proxy_destroy((struct pw_proxy *)registry);
    spa_hook_remove(&core_listener);
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_main_loop_destroy(d.loop);
    pw_deinit();
    return d.status;
}
