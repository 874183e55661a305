/* Fills the session with COUNT clients, for measurements in a large graph.
 *
 *   graph_filler COUNT PREFIX
 *
 * Each client is a connection of its own that creates one node named PREFIX-<n> with 4 input and 4 output
 * ports (a null sink of 4 channels and its monitor), so it adds 10 objects: the client, the node and the
 * 8 ports. Once the daemon has answered every creation it prints "ready COUNT" and waits; the nodes go
 * when the process ends. The clients connect a batch at a time, each batch once the daemon has answered
 * the last: a burst of hundreds would overflow the daemon's queue of connections still to accept while
 * it is busy, and it would turn them away. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pipewire/pipewire.h>
#include <spa/param/audio/raw.h>
#include <spa/utils/result.h>
#include <spa/utils/string.h>

#define BATCH 16

struct connection
{
    struct filler *f;
    struct pw_core *core;
    struct spa_hook listener;
    struct pw_proxy *node;
    int seq;
};

struct filler
{
    struct pw_main_loop *loop;
    unsigned pending;
    int status;
};

static void done(void *data, uint32_t id, int seq)
{
    struct connection *c = data;
    if (id != PW_ID_CORE || seq != c->seq || c->seq < 0)
        return;
    c->seq = -1;
    if (--c->f->pending == 0)
        pw_main_loop_quit(c->f->loop);
}

static void error(void *data, uint32_t id, int seq, int res, const char *message)
{
    struct connection *c = data;
    (void)seq;
    fprintf(stderr, "graph_filler: error on object %u: %s (%s)\n", id, message, spa_strerror(res));
    c->f->status = EXIT_FAILURE;
    pw_main_loop_quit(c->f->loop);
}

static const struct pw_core_events core_events = {
    PW_VERSION_CORE_EVENTS,
    .done = done,
    .error = error,
};

int main(int argc, char **argv)
{
    uint32_t count = 0;
    if (argc != 3 || !spa_atou32(argv[1], &count, 10) || count == 0)
    {
        fprintf(stderr, "usage: %s COUNT PREFIX\n", argv[0]);
        return 2;
    }
    pw_init(&argc, &argv);
    struct filler f = {.loop = pw_main_loop_new(NULL), .status = EXIT_SUCCESS};
    struct pw_context *context = f.loop ? pw_context_new(pw_main_loop_get_loop(f.loop), NULL, 0) : NULL;
    struct connection *connections = calloc(count, sizeof(*connections));
    if (!context || !connections)
    {
        fprintf(stderr, "graph_filler: cannot set up\n");
        return 1;
    }

    for (uint32_t i = 0; i < count && f.status == EXIT_SUCCESS; i++)
    {
        struct connection *c = &connections[i];
        c->f = &f;
        c->core = pw_context_connect(context, NULL, 0);
        if (!c->core)
        {
            fprintf(stderr, "graph_filler: cannot connect client %u to the PipeWire daemon\n", i + 1);
            return 1;
        }
        pw_core_add_listener(c->core, &c->listener, &core_events, c);

        char name[256];
        snprintf(name, sizeof(name), "%s-%u", argv[2], i + 1);
        const struct spa_dict_item items[] = {
            SPA_DICT_ITEM_INIT(PW_KEY_NODE_NAME, name),
            SPA_DICT_ITEM_INIT(PW_KEY_MEDIA_CLASS, "Audio/Sink"),
            SPA_DICT_ITEM_INIT(PW_KEY_FACTORY_NAME, "support.null-audio-sink"),
            SPA_DICT_ITEM_INIT(PW_KEY_AUDIO_CHANNELS, "4"),
        };
        const struct spa_dict props = SPA_DICT_INIT_ARRAY(items);
        c->node =
            pw_core_create_object(c->core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props, 0);
        c->seq = c->node ? pw_core_sync(c->core, PW_ID_CORE, 0) : -1;
        if (c->seq < 0)
        {
            fprintf(stderr, "graph_filler: cannot create node %s\n", name);
            return 1;
        }
        f.pending++;
        if (f.pending == BATCH || i + 1 == count)
            pw_main_loop_run(f.loop);
    }

    if (f.status == EXIT_SUCCESS)
    {
        printf("ready %u\n", count);
        fflush(stdout);
        /* Until the end: a quit now comes only from an error, such as the daemon going away. */
        pw_main_loop_run(f.loop);
        f.status = EXIT_FAILURE;
    }

    for (uint32_t i = 0; i < count && connections[i].core; i++)
    {
        spa_hook_remove(&connections[i].listener);
        pw_proxy_destroy(connections[i].node);
        pw_core_disconnect(connections[i].core);
    }
    free(connections);
    pw_context_destroy(context);
    pw_main_loop_destroy(f.loop);
    pw_deinit();
    return f.status;
}
