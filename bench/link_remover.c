/* A client that fights over links: it removes every link into one node as soon as the daemon
 * announces it, for a given time, and then prints how many links it saw from each output port.
 *
 *   link_remover NODE-ID SECONDS
 *
 * Prints "port <id> <links>" lines, one per output port, in the order they were first seen. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pipewire/pipewire.h>
#include <spa/utils/dict.h>

/* Limits the ports that are counted, not the links that are removed. */
#define MAX_PORTS 256

/* port[i] and links[i] describe the same output port, and only the first `ports` slots are in use. */
struct remover
{
    struct pw_main_loop *loop;
    struct pw_registry *registry;
    unsigned long node;
    unsigned ports;
    unsigned long port[MAX_PORTS];
    unsigned long links[MAX_PORTS];
};

static void global(void *data, uint32_t id, uint32_t permissions, const char *type, uint32_t version,
                   const struct spa_dict *props)
{
    struct remover *r = data;
    const char *input, *output;
    unsigned long port;
    unsigned i;
    (void)permissions;
    (void)version;
    if (strcmp(type, PW_TYPE_INTERFACE_Link) != 0 || props == NULL)
        return;
    input = spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE);
    output = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_PORT);
    /* The announcement carries the ids as decimal text, so the link can be judged without binding
       it. */
    if (input == NULL || output == NULL || strtoul(input, NULL, 10) != r->node)
        return;
    /* Requested before the counting, so a link is removed even when the table has no room for its
       port. */
    pw_registry_destroy(r->registry, id);
    port = strtoul(output, NULL, 10);
    /* The search ends with i equal to ports for a port not seen before. Links from ports 41, 42
       and 41 leave port as 41, 42 and links as 2, 1. */
    for (i = 0; i < r->ports && r->port[i] != port; i++)
        ;
    if (i == r->ports)
    {
        if (r->ports == MAX_PORTS)
            return;
        /* i is still the index of this new slot, whose count is 0 from the initialiser in main, so
           the increment below makes it 1. */
        r->port[r->ports++] = port;
    }
    r->links[i]++;
}

static const struct pw_registry_events registry_events = {
    PW_VERSION_REGISTRY_EVENTS,
    .global = global,
};

/* Ends the only run of the loop; main prints the counts after it. */
static void stop(void *data, uint64_t expirations)
{
    struct remover *r = data;
    (void)expirations;
    pw_main_loop_quit(r->loop);
}

int main(int argc, char **argv)
{
    struct remover r = {0};
    struct pw_context *context;
    struct pw_core *core;
    struct spa_hook listener;
    struct spa_source *timer;
    struct timespec after = {0, 0};
    unsigned i;
    if (argc != 3)
    {
        fprintf(stderr, "usage: %s NODE-ID SECONDS\n", argv[0]);
        return 2;
    }
    pw_init(&argc, &argv);
    r.node = strtoul(argv[1], NULL, 10);
    after.tv_sec = strtol(argv[2], NULL, 10);
    r.loop = pw_main_loop_new(NULL);
    context = pw_context_new(pw_main_loop_get_loop(r.loop), NULL, 0);
    core = pw_context_connect(context, NULL, 0);
    if (core == NULL)
    {
        fprintf(stderr, "link_remover: cannot connect\n");
        return 1;
    }
    r.registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    spa_zero(listener);
    /* The registry also announces the objects that exist already, so links made before the start
       are removed and counted too. */
    pw_registry_add_listener(r.registry, &listener, &registry_events, &r);
    timer = pw_loop_add_timer(pw_main_loop_get_loop(r.loop), stop, &r);
    /* The time is relative to now, and without an interval the timer fires once. */
    pw_loop_update_timer(pw_main_loop_get_loop(r.loop), timer, &after, NULL, false);
    pw_main_loop_run(r.loop);
    /* The loop no longer runs here, so no handler can change the counts while they are printed. */
    for (i = 0; i < r.ports; i++)
        printf("port %lu %lu\n", r.port[i], r.links[i]);
    spa_hook_remove(&listener);
    pw_proxy_destroy((struct pw_proxy *)r.registry);
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_main_loop_destroy(r.loop);
    return 0;
}
