/*
 * Reads a client's command line, connects it to PipeWire and asks for a virtual microphone, then
 * takes all of it down at the end. client_start fills the client_base step by step and passes the
 * same pointer as data to the listeners it adds, so the error handlers write to the state that the
 * client's own run loop checks. Those handlers do not exit: they set broken and quit the loop.
 * client_close is for a client_start that returned 0, as it uses each object without a null check.
 */
#include "client_common.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <spa/param/audio/raw.h>
#include <spa/utils/result.h>
#include <spa/utils/string.h>

/* Fields whose argument is absent are left alone, so the caller passes a zeroed struct to get
   LINKS 0 and no --stay. */
static int read_arguments(struct client_base *base, int argc, char **argv)
{
    if (argc < 2 || argc > 4)
    {
        fprintf(stderr, "usage: %s TARGET [LINKS] [--stay]\n", argv[0]);
        return 2;
    }
    base->target = argv[1];
    /* LINKS and --stay come in either order: "cam 2 --stay" and "cam --stay 2" both give expected
       2 and stay true. */
    for (int i = 2; i < argc; i++)
    {
        if (spa_streq(argv[i], "--stay"))
            base->stay = true;
        else if (!spa_atou32(argv[i], &base->expected, 10))
        {
            fprintf(stderr, "%s: LINKS must be a number, not '%s'\n", argv[0], argv[i]);
            return 2;
        }
    }
    return 0;
}

int client_start(struct client_base *base, int argc, char **argv, const struct pw_core_events *core_events,
                 const struct pw_proxy_events *mic_events, const struct pw_registry_events *registry_events)
{
    /* Checked before pw_init, so a usage error returns with nothing to release. */
    const int wrong = read_arguments(base, argc, argv);
    if (wrong)
        return wrong;

    pw_init(&argc, &argv);
    base->loop = pw_main_loop_new(NULL);
    /* Each step runs only if the one before it succeeded, so the single check of core covers all
       three. */
    base->context = base->loop ? pw_context_new(pw_main_loop_get_loop(base->loop), NULL, 0) : NULL;
    base->core = base->context ? pw_context_connect(base->context, NULL, 0) : NULL;
    if (!base->core)
    {
        fprintf(stderr, "%s: cannot connect to the PipeWire daemon\n", argv[0]);
        return 1;
    }
    pw_core_add_listener(base->core, &base->core_listener, core_events, base);

    const struct spa_dict_item items[] = {
        SPA_DICT_ITEM_INIT(PW_KEY_NODE_NAME, MIC_NAME),
        SPA_DICT_ITEM_INIT(PW_KEY_MEDIA_CLASS, "Audio/Source/Virtual"),
        SPA_DICT_ITEM_INIT(PW_KEY_FACTORY_NAME, "support.null-audio-sink"),
        SPA_DICT_ITEM_INIT(PW_KEY_AUDIO_CHANNELS, "2"),
        SPA_DICT_ITEM_INIT(SPA_KEY_AUDIO_POSITION, "FL,FR"),
    };
    const struct spa_dict props = SPA_DICT_INIT_ARRAY(items);
    base->mic =
        pw_core_create_object(base->core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props, 0);
    if (!base->mic)
    {
        fprintf(stderr, "%s: cannot create the microphone\n", argv[0]);
        return 1;
    }
    pw_proxy_add_listener(base->mic, &base->mic_listener, mic_events, base);

    base->registry = pw_core_get_registry(base->core, PW_VERSION_REGISTRY, 0);
    /* Events are dispatched only while the loop runs, so a listener added after the request still
       misses no announcement. */
    pw_registry_add_listener(base->registry, &base->registry_listener, registry_events, base);
    return 0;
}

void client_core_error(void *data, uint32_t id, int seq, int res, const char *message)
{
    struct client_base *base = data;
    (void)seq;
    (void)message;
    if (id == PW_ID_CORE && res == -EPIPE)
    {
        base->broken = true;
        pw_main_loop_quit(base->loop);
    }
}

void client_mic_error(void *data, int seq, int res, const char *message)
{
    struct client_base *base = data;
    (void)seq;
    fprintf(stderr, "the daemon refused the microphone: %s (%s)\n", message, spa_strerror(res));
    base->mic_failed = true;
    /* broken stops the client; mic_failed tells its main that the cause was this refusal and not a
       lost connection. */
    base->broken = true;
    pw_main_loop_quit(base->loop);
}

void client_print_link(const char *target, uint32_t output, uint32_t input)
{
    printf("Link   : %s:%u -> %u\n", target, output, input);
    /* Output to a pipe is buffered in blocks, so without the flush a reader would get the line
       late. */
    fflush(stdout);
}

void client_out_of_memory(void)
{
    fprintf(stderr, "out of memory\n");
    exit(EXIT_FAILURE);
}

void client_close(struct client_base *base)
{
    /* Each hook is unlinked while the object whose list holds it still exists. */
    spa_hook_remove(&base->registry_listener);
    pw_proxy_destroy((struct pw_proxy *)base->registry);
    spa_hook_remove(&base->mic_listener);
    pw_proxy_destroy(base->mic);
    spa_hook_remove(&base->core_listener);
    pw_core_disconnect(base->core);
    pw_context_destroy(base->context);
    pw_main_loop_destroy(base->loop);
    pw_deinit();
}
