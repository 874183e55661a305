/* peak-meter: prints once a second the peak of each channel of what a node puts out over that
 * second, until SIGINT or SIGTERM:
 *
 *   $ peak-meter test-sink
 *   FL -6.0 dB  FR -inf dB
 *
 * The node may be a source, a sink (its monitor is measured) or an application's playback
 * stream. The capture stream is not left to the session manager, which links no stream to
 * another: it takes the node's channels and this program links the node's output ports to it,
 * channel by channel. */

#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>
#include <spa/utils/result.h>

/* Measures a node by capturing from it through a stream of its own. The registry callbacks collect
   the ports and the target's id; when the sync sent by main is answered, core_done calls
   start_stream, which asks for a stream with the channels found. link_ports then joins the node's
   outputs to the stream's inputs, and is called both when a port appears and when the stream
   pauses, since either may come last. on_param_changed learns the agreed format, on which
   on_process relies to fold samples into peaks and print them. The callbacks run on the main loop
   and share struct data without a lock. */
struct port
{
    struct spa_list link;
    uint32_t id, node;
    bool output;
    char channel[16];
    struct pw_proxy *link_proxy; /* the link into this port of the stream, once made */
};

struct data
{
    const char *target_name;
    /* SPA_ID_INVALID until a node of the wanted name is announced. */
    uint32_t target; /* its node id */
    struct pw_main_loop *loop;
    struct pw_core *core;
    struct pw_registry *registry;
    struct spa_list ports;
    /* The number of the sync that ends the first survey; core_done compares with it. */
    int sync;
    struct pw_stream *stream;
    struct spa_hook stream_listener;
    struct spa_audio_info_raw format;
    char names[SPA_AUDIO_MAX_CHANNELS][16];
    float peaks[SPA_AUDIO_MAX_CHANNELS];
    /* Frames folded into peaks since the last printed line. */
    uint32_t frames;
    int status;
};

/* Only asks the loop to stop and sets the exit status; it does return, so callers must leave by
   themselves. */
static void fail(struct data *d, const char *message)
{
    fprintf(stderr, "peak-meter: %s\n", message);
    d->status = 1;
    pw_main_loop_quit(d->loop);
}

/* Links each output port of the node to the stream's input port of its channel. */
static void link_ports(struct data *d)
{
    /* Without a stream, or before the stream has its node id, own is SPA_ID_INVALID and the walk
       links nothing. */
    uint32_t own = d->stream ? pw_stream_get_node_id(d->stream) : SPA_ID_INVALID;
    struct port *in, *out;
    spa_list_for_each(in, &d->ports, link)
    {
        /* An input that already has a link proxy is passed over, which lets this be called again
           at each new port and each pause. */
        if (own == SPA_ID_INVALID || in->node != own || in->output || in->link_proxy != NULL)
            continue;
        spa_list_for_each(out, &d->ports, link)
        {
            if (out->node != d->target || !out->output || !spa_streq(out->channel, in->channel))
                continue;
            char out_id[16], in_id[16];
            snprintf(out_id, sizeof(out_id), "%u", out->id);
            snprintf(in_id, sizeof(in_id), "%u", in->id);
            const struct spa_dict_item items[] = {
                SPA_DICT_ITEM_INIT(PW_KEY_LINK_OUTPUT_PORT, out_id),
                SPA_DICT_ITEM_INIT(PW_KEY_LINK_INPUT_PORT, in_id),
            };
            in->link_proxy = pw_core_create_object(d->core, "link-factory", PW_TYPE_INTERFACE_Link,
                                                   PW_VERSION_LINK, &SPA_DICT_INIT_ARRAY(items), 0);
            /* One link for each input: a second one would mix another signal into the channel. */
            break;
        }
    }
}

static void on_process(void *object)
{
    struct data *d = object;
    /* NULL means that no buffer is ready; there is nothing to give back then. */
    struct pw_buffer *b = pw_stream_dequeue_buffer(d->stream);
    if (b == NULL)
        return;
    struct spa_data *buf = &b->buffer->datas[0];
    const uint32_t channels = d->format.channels;
    if (buf->data != NULL && channels > 0)
    {
        /* The format is interleaved, so one data block holds all channels: in stereo, channel 1 of
           frame 3 is samples[3 * 2 + 1], index 7. */
        const float *samples = SPA_PTROFF(buf->data, buf->chunk->offset, const float);
        /* Bytes to frames: 4096 bytes of stereo floats are 4096 / 8 = 512 frames. */
        const uint32_t n = buf->chunk->size / (sizeof(float) * channels);
        for (uint32_t i = 0; i < n; i++)
        {
            /* The absolute value makes negative swings count as much as positive ones. */
            for (uint32_t c = 0; c < channels; c++)
                d->peaks[c] = fmaxf(d->peaks[c], fabsf(samples[i * channels + c]));
            /* The second is counted in frames, not by a clock, and may end inside a buffer. At
               48000 Hz with buffers of 1024, 46 buffers give 47104 frames, so the line is printed
               896 frames into the 47th and its last 128 begin the next second. */
            if (++d->frames < d->format.rate)
                continue;
            for (uint32_t c = 0; c < channels; c++)
            {
                /* Full scale, 1.0, gives 0.0 dB and 0.5 gives -6.0; a silent channel has peak 0,
                   whose logarithm prints as -inf. */
                printf("%s%s %.1f dB", c ? "  " : "", d->names[c], 20 * log10f(d->peaks[c]));
                d->peaks[c] = 0;
            }
            printf("\n");
            /* Output to a pipe is buffered in blocks; the flush makes each line arrive when it is
               due. */
            fflush(stdout);
            d->frames = 0;
        }
    }
    /* Reached for buffers without data too: one not queued again would be lost to the stream. */
    pw_stream_queue_buffer(d->stream, b);
}

static void on_param_changed(void *object, uint32_t id, const struct spa_pod *param)
{
    struct data *d = object;
    /* A NULL param means that the format was cleared; the last one is kept until another is set. */
    if (id != SPA_PARAM_Format || param == NULL)
        return;
    spa_format_audio_raw_parse(param, &d->format);
    for (uint32_t c = 0; c < d->format.channels && c < SPA_AUDIO_MAX_CHANNELS; c++)
    {
        snprintf(d->names[c], sizeof(d->names[c]), "%s",
                 spa_debug_type_find_short_name(spa_type_audio_channel, d->format.position[c]));
        d->peaks[c] = 0;
    }
    /* Starts a fresh second, so that no line mixes frames counted under two formats. */
    d->frames = 0;
}

static void on_state_changed(void *object, enum pw_stream_state old, enum pw_stream_state state,
                             const char *error)
{
    struct data *d = object;
    (void)old;
    if (state == PW_STREAM_STATE_ERROR)
        fail(d, error ? error : "the stream failed");
    else if (state == PW_STREAM_STATE_PAUSED)
        link_ports(d); /* the stream's node id is known now */
}

static const struct pw_stream_events stream_events = {
    PW_VERSION_STREAM_EVENTS,
    .state_changed = on_state_changed,
    .param_changed = on_param_changed,
    .process = on_process,
};

/* Once the first survey is in: a capture stream with the node's channels. */
static void start_stream(struct data *d)
{
    if (d->target == SPA_ID_INVALID)
    {
        fail(d, "no node of that name");
        return;
    }
    /* The rate is left at 0, unset, so the stream does not demand one; on_param_changed gets the
       real rate. */
    struct spa_audio_info_raw info = {.format = SPA_AUDIO_FORMAT_F32};
    struct port *p;
    /* Channels take the order in which the ports were announced: FL then FR gives 2 channels with
       positions FL, FR. */
    spa_list_for_each(p, &d->ports, link)
    {
        if (p->node == d->target && p->output && info.channels < SPA_AUDIO_MAX_CHANNELS)
            info.position[info.channels++] =
                spa_debug_type_find_type_short(spa_type_audio_channel, p->channel);
    }
    if (info.channels == 0)
    {
        fail(d, "the node has no output ports");
        return;
    }

    d->stream = pw_stream_new(d->core, "peak-meter",
                              pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                PW_KEY_MEDIA_ROLE, "Production", PW_KEY_NODE_AUTOCONNECT,
                                                "false", NULL));
    if (d->stream == NULL)
    {
        fail(d, "cannot make a stream");
        return;
    }
    /* Listening starts before the connect so that its first state changes are not missed. */
    pw_stream_add_listener(d->stream, &d->stream_listener, &stream_events, d);
    /* The pod is built in this stack buffer and params points into it, so it is good only within
       this function. */
    uint8_t buffer[1024];
    struct spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const struct spa_pod *params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    /* MAP_BUFFERS has the buffers mapped into memory, which on_process needs to read buf->data. A
       result other than 0 is a failure. */
    if (pw_stream_connect(d->stream, PW_DIRECTION_INPUT, PW_ID_ANY, PW_STREAM_FLAG_MAP_BUFFERS, params, 1))
        fail(d, "cannot connect the stream");
}

static void registry_global(void *object, uint32_t id, uint32_t permissions, const char *type,
                            uint32_t version, const struct spa_dict *props)
{
    struct data *d = object;
    (void)permissions;
    (void)version;
    if (props == NULL)
        return;
    /* If several nodes share the name, the one announced last is taken. */
    if (strcmp(type, PW_TYPE_INTERFACE_Node) == 0 &&
        spa_streq(spa_dict_lookup(props, PW_KEY_NODE_NAME), d->target_name))
        d->target = id;
    if (strcmp(type, PW_TYPE_INTERFACE_Port) != 0)
        return;
    struct port *p = calloc(1, sizeof(*p));
    const char *node = spa_dict_lookup(props, PW_KEY_NODE_ID);
    const char *channel = spa_dict_lookup(props, PW_KEY_AUDIO_CHANNEL);
    /* A port without a readable node id could not be matched to either end; free accepts the NULL
       of a failed calloc. */
    if (p == NULL || node == NULL || !spa_atou32(node, &p->node, 10))
    {
        free(p);
        return;
    }
    p->id = id;
    p->output = spa_streq(spa_dict_lookup(props, PW_KEY_PORT_DIRECTION), "out");
    snprintf(p->channel, sizeof(p->channel), "%s", channel ? channel : "");
    spa_list_append(&d->ports, &p->link);
    /* The stream's own ports are announced here as well, some after it has paused; this call links
       those. */
    link_ports(d);
}

static void registry_global_remove(void *object, uint32_t id)
{
    struct data *d = object;
    if (id == d->target)
    {
        fail(d, "the node went away");
        return;
    }
    struct port *p;
    /* The plain walk is enough although an entry is freed, as the function returns at once. */
    spa_list_for_each(p, &d->ports, link)
    {
        if (p->id != id)
            continue;
        if (p->link_proxy)
            pw_proxy_destroy(p->link_proxy);
        spa_list_remove(&p->link);
        free(p);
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
    /* The daemon answers in order, so the ports that existed at the registry request are in the
       list by now. */
    if (id == PW_ID_CORE && seq == d->sync)
        start_stream(d);
}

static void core_error(void *object, uint32_t id, int seq, int res, const char *message)
{
    struct data *d = object;
    (void)seq;
    fprintf(stderr, "peak-meter: error on object %u: %s (%s)\n", id, message, spa_strerror(res));
    /* An error on another object, such as a refused link, is only printed and the meter runs on. */
    if (id == PW_ID_CORE)
        fail(d, "the connection failed");
}

static const struct pw_core_events core_events = {
    PW_VERSION_CORE_EVENTS,
    .done = core_done,
    .error = core_error,
};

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
        fprintf(stderr, "usage: %s <node.name>\n", argv[0]);
        return 2;
    }
    /* The id 0 belongs to the core, so "not found" needs SPA_ID_INVALID. */
    struct data d = {.target_name = argv[1], .target = SPA_ID_INVALID};
    spa_list_init(&d.ports);
    pw_init(&argc, &argv);

    d.loop = pw_main_loop_new(NULL);
    struct pw_loop *loop = pw_main_loop_get_loop(d.loop);
    pw_loop_add_signal(loop, SIGINT, on_signal, &d);
    pw_loop_add_signal(loop, SIGTERM, on_signal, &d);
    struct pw_context *context = pw_context_new(loop, NULL, 0);
    d.core = pw_context_connect(context, NULL, 0);
    if (d.core == NULL)
    {
        fprintf(stderr, "peak-meter: cannot connect to the PipeWire daemon\n");
        return 1;
    }
    struct spa_hook core_listener, registry_listener;
    pw_core_add_listener(d.core, &core_listener, &core_events, &d);
    d.registry = pw_core_get_registry(d.core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(d.registry, &registry_listener, &registry_events, &d);
    d.sync = pw_core_sync(d.core, PW_ID_CORE, 0);

    pw_main_loop_run(d.loop);

    /* The stream goes first: its state callback can reach link_ports, which walks the ports freed
       next. */
    if (d.stream)
        pw_stream_destroy(d.stream);
    struct port *p, *next;
    spa_list_for_each_safe(p, next, &d.ports, link)
    {
        if (p->link_proxy)
            pw_proxy_destroy(p->link_proxy);
        free(p);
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
