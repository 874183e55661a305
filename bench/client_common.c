#include "client_common.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <spa/param/audio/raw.h>
#include <spa/utils/result.h>
#include <spa/utils/string.h>

int client_arguments(int argc, char **argv, const char **target, unsigned *expected, bool *stay)
{
    if (argc < 2 || argc > 4)
    {
        fprintf(stderr, "usage: %s TARGET [LINKS] [--stay]\n", argv[0]);
        return 2;
    }
    *target = argv[1];
    for (int i = 2; i < argc; i++)
    {
        if (spa_streq(argv[i], "--stay"))
            *stay = true;
        else if (!spa_atou32(argv[i], expected, 10))
        {
            fprintf(stderr, "%s: LINKS must be a number, not '%s'\n", argv[0], argv[i]);
            return 2;
        }
    }
    return 0;
}

int client_open(struct client_connection *pw, int *argc, char ***argv)
{
    const char *program = (*argv)[0];
    pw_init(argc, argv);
    pw->loop = pw_main_loop_new(NULL);
    pw->context = pw->loop ? pw_context_new(pw_main_loop_get_loop(pw->loop), NULL, 0) : NULL;
    pw->core = pw->context ? pw_context_connect(pw->context, NULL, 0) : NULL;
    if (!pw->core)
    {
        fprintf(stderr, "%s: cannot connect to the PipeWire daemon\n", program);
        return 1;
    }

    const struct spa_dict_item items[] = {
        SPA_DICT_ITEM_INIT(PW_KEY_NODE_NAME, MIC_NAME),
        SPA_DICT_ITEM_INIT(PW_KEY_MEDIA_CLASS, "Audio/Source/Virtual"),
        SPA_DICT_ITEM_INIT(PW_KEY_FACTORY_NAME, "support.null-audio-sink"),
        SPA_DICT_ITEM_INIT(PW_KEY_AUDIO_CHANNELS, "2"),
        SPA_DICT_ITEM_INIT(SPA_KEY_AUDIO_POSITION, "FL,FR"),
    };
    const struct spa_dict props = SPA_DICT_INIT_ARRAY(items);
    pw->mic = pw_core_create_object(pw->core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props, 0);
    if (!pw->mic)
    {
        fprintf(stderr, "%s: cannot create the microphone\n", program);
        return 1;
    }
    return 0;
}

void client_core_error(void *data, uint32_t id, int seq, int res, const char *message)
{
    struct client_connection *pw = data;
    (void)seq;
    (void)message;
    if (id == PW_ID_CORE && res == -EPIPE)
    {
        pw->broken = true;
        pw_main_loop_quit(pw->loop);
    }
}

void client_mic_error(void *data, int seq, int res, const char *message)
{
    struct client_connection *pw = data;
    (void)seq;
    fprintf(stderr, "the daemon refused the microphone: %s (%s)\n", message, spa_strerror(res));
    pw->mic_failed = true;
    pw->broken = true;
    pw_main_loop_quit(pw->loop);
}

void client_print_link(const char *target, uint32_t output, uint32_t input)
{
    printf("Link   : %s:%u -> %u\n", target, output, input);
    fflush(stdout);
}

void client_out_of_memory(void)
{
    fprintf(stderr, "out of memory\n");
    exit(EXIT_FAILURE);
}

void client_close(struct client_connection *pw)
{
    spa_hook_remove(&pw->registry_listener);
    pw_proxy_destroy((struct pw_proxy *)pw->registry);
    spa_hook_remove(&pw->mic_listener);
    pw_proxy_destroy(pw->mic);
    spa_hook_remove(&pw->core_listener);
    pw_core_disconnect(pw->core);
    pw_context_destroy(pw->context);
    pw_main_loop_destroy(pw->loop);
    pw_deinit();
}
