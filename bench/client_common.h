/* What the two C yardsticks, plain_client and fast_client, share: their arguments, their connection with
 * the virtual microphone they create, the handlers of its failures, the line a link prints, and the
 * teardown of the connection. */
#ifndef TOLVANE_BENCH_CLIENT_COMMON_H
#define TOLVANE_BENCH_CLIENT_COMMON_H

#include <stdbool.h>
#include <stdint.h>

#include <pipewire/pipewire.h>

#define MIC_NAME "tolvane-rurozez"

/* A client's arguments, its connection, its registry and the microphone, each with the listener the client
 * adds to it. A client keeps this as the first member of its own state and passes that state to its
 * listeners, so the handlers below serve every client. */
struct client_base
{
    /* TARGET [LINKS] [--stay] */
    const char *target;
    unsigned expected;
    bool stay;

    struct pw_main_loop *loop;
    struct pw_context *context;
    struct pw_core *core;
    struct spa_hook core_listener;
    struct pw_registry *registry;
    struct spa_hook registry_listener;
    struct pw_proxy *mic;
    struct spa_hook mic_listener;
    /* The connection was lost, or the daemon refused what the client needs; the loop has been quit. */
    bool broken;
    bool mic_failed;
};

/* Reads the arguments, initialises libpipewire, connects, asks the daemon for the microphone and gets the
 * registry, adding the client's listeners to each; the client's state, which starts with base, is their
 * data. Returns 0, or the exit status after writing why to stderr. */
int client_start(struct client_base *base, int argc, char **argv, const struct pw_core_events *core_events,
                 const struct pw_proxy_events *mic_events, const struct pw_registry_events *registry_events);

/* The core's error handler: a lost connection breaks the client. */
void client_core_error(void *data, uint32_t id, int seq, int res, const char *message);

/* The microphone's error handler: the refusal is written to stderr and breaks the client. */
void client_mic_error(void *data, int seq, int res, const char *message);

/* The line of a link that exists, written at once. */
void client_print_link(const char *target, uint32_t output, uint32_t input);

/* Ends the process when an allocation failed. */
void client_out_of_memory(void);

/* Removes the listeners, destroys the proxies and disconnects, in the reverse order of their making. */
void client_close(struct client_base *base);

#endif
