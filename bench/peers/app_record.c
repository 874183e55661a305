/* app-record: records one application's playback stream alone, not the sink's mix, for some
 * seconds into a WAV file of 48 kHz stereo 16-bit, then exits 0:
 *
 *   $ app-record Firefox-stream 10 firefox.wav
 *
 * The session manager links no stream to another, so the capture stream is left unlinked and
 * this program links the application's output ports to it: by channel, a MONO port to both. */

#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

/* Finds a node by name in the registry, connects a capture stream of its own, links the two port
   by port and writes the samples to a file whose header goes out first. A core sync separates the
   steps: its done marks the end of the existing globals' announcements, and only then is the
   stream started. Registry events and the stream's state changes both lead to one linking attempt
   that takes effect once. The callbacks share one state struct and end the run by quitting the
   main loop; main then closes the file, deletes it on failure and tears down. */
#define RATE 48000
#define CHANNELS 2

struct port
{
    struct spa_list link;
    uint32_t id, node;
    bool output;
    /* Empty when the port announces no channel; such a port matches neither FL nor FR and is not
       linked. */
    char channel[16];
};

/* A link this program made; it goes when the program does. */
struct made
{
    struct spa_list link;
    struct pw_proxy *proxy;
};

struct data
{
    const char *target_name;
    uint32_t target; /* its node id */
    struct pw_main_loop *loop;
    struct pw_core *core;
    struct pw_registry *registry;
    struct spa_list ports, made;
    /* Sequence number of the sync sent after the registry request; only the done carrying it
       starts the stream. */
    int sync;
    struct pw_stream *stream;
    struct spa_hook stream_listener;
    /* Set before the links are requested, so later port announcements or state changes cannot
       request them twice. */
    bool linked;
    FILE *file;
    /* Frames still to write. It starts at the count the header promises, and reaching 0 ends the
       run. */
    uint64_t frames_left;
    int status;
};

/* Only marks the run as failed and asks the loop to quit: the caller carries on after it and must
   return by itself. The non-zero status also makes main delete the file. */
static void fail(struct data *d, const char *message)
{
    fprintf(stderr, "app-record: %s\n", message);
    d->status = 1;
    pw_main_loop_quit(d->loop);
}

static void make_link(struct data *d, uint32_t out_port, uint32_t in_port)
{
    struct made *m = calloc(1, sizeof(*m));
    if (m == NULL)
        return;
    char out[16], in[16];
    snprintf(out, sizeof(out), "%u", out_port);
    snprintf(in, sizeof(in), "%u", in_port);
    const struct spa_dict_item items[] = {
        SPA_DICT_ITEM_INIT(PW_KEY_LINK_OUTPUT_PORT, out),
        SPA_DICT_ITEM_INIT(PW_KEY_LINK_INPUT_PORT, in),
    };
    m->proxy = pw_core_create_object(d->core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK,
                                     &SPA_DICT_INIT_ARRAY(items), 0);
    if (m->proxy == NULL)
        free(m);
    else
        spa_list_append(&d->made, &m->link);
}

/* Links the application's ports to the stream's once both are there: the stream's two ports
 * come together, once it is connected. */
static void link_ports(struct data *d)
{
    /* The stream has no node id until the daemon has bound its node, and no stream exists before
       the sync is done; both cases read as SPA_ID_INVALID here. */
    uint32_t own = d->stream ? pw_stream_get_node_id(d->stream) : SPA_ID_INVALID;
    struct port *in, *out;
    unsigned inputs = 0;
    spa_list_for_each(in, &d->ports, link) inputs += in->node == own && !in->output;
    if (d->linked || own == SPA_ID_INVALID || inputs < CHANNELS)
        return;
    d->linked = true;
    spa_list_for_each(in, &d->ports, link)
    {
        if (in->node != own || in->output)
            continue;
        /* With an application MONO port 50 and stream inputs 60 (FL) and 61 (FR), this requests 50
           -> 60 and 50 -> 61. With FL and FR outputs each input gets only its namesake. */
        spa_list_for_each(out, &d->ports, link)
        {
            if (out->node == d->target && out->output &&
                (spa_streq(out->channel, in->channel) || spa_streq(out->channel, "MONO")))
                make_link(d, out->id, in->id);
        }
    }
}

/* The stream is connected without PW_STREAM_FLAG_RT_PROCESS, so this runs in the main loop like
   the other callbacks; that is why it can write to a file and share the state without locks. */
static void on_process(void *object)
{
    struct data *d = object;
    struct pw_buffer *b = pw_stream_dequeue_buffer(d->stream);
    if (b == NULL)
        return;
    struct spa_data *buf = &b->buffer->datas[0];
    if (buf->data != NULL && d->frames_left > 0)
    {
        /* Cuts the last buffer to what the header promised: a 4096-byte chunk holds 1024 frames of
           4 bytes, but with 300 left only 300 are written. */
        uint64_t frames = SPA_MIN(buf->chunk->size / (sizeof(int16_t) * CHANNELS), d->frames_left);
        if (fwrite(SPA_PTROFF(buf->data, buf->chunk->offset, void), sizeof(int16_t) * CHANNELS, frames,
                   d->file) != frames)
            fail(d, "cannot write the file");
        d->frames_left -= frames;
        if (d->frames_left == 0)
            pw_main_loop_quit(d->loop);
    }
    /* Every dequeued buffer goes back, even when nothing was written from it, or the stream would
       run out of buffers. */
    pw_stream_queue_buffer(d->stream, b);
}

static void on_state_changed(void *object, enum pw_stream_state old, enum pw_stream_state state,
                             const char *error)
{
    struct data *d = object;
    (void)old;
    if (state == PW_STREAM_STATE_ERROR)
        fail(d, error ? error : "the stream failed");
    else if (state == PW_STREAM_STATE_PAUSED)
        link_ports(d);
}

static const struct pw_stream_events stream_events = {
    PW_VERSION_STREAM_EVENTS,
    .state_changed = on_state_changed,
    .process = on_process,
};

static void start_stream(struct data *d)
{
    if (d->target == SPA_ID_INVALID)
    {
        fail(d, "no node of that name");
        return;
    }
    /* Autoconnect is off so that the session manager does not link the stream to a source of its
       choosing, which would mix into the recording. */
    d->stream = pw_stream_new(d->core, "app-record",
                              pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                PW_KEY_MEDIA_ROLE, "Production", PW_KEY_NODE_AUTOCONNECT,
                                                "false", NULL));
    if (d->stream == NULL)
    {
        fail(d, "cannot make a stream");
        return;
    }
    pw_stream_add_listener(d->stream, &d->stream_listener, &stream_events, d);
    struct spa_audio_info_raw info = {
        .format = SPA_AUDIO_FORMAT_S16_LE,
        .rate = RATE,
        .channels = CHANNELS,
        .position = {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR},
    };
    uint8_t buffer[1024];
    struct spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const struct spa_pod *params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    /* MAP_BUFFERS gives the process callback a readable data pointer. The single format offered is
       interleaved, so all samples arrive in the first data block. */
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
    /* If several playback streams bear the name, the last one announced is taken. */
    if (strcmp(type, PW_TYPE_INTERFACE_Node) == 0 &&
        spa_streq(spa_dict_lookup(props, PW_KEY_NODE_NAME), d->target_name) &&
        spa_streq(spa_dict_lookup(props, PW_KEY_MEDIA_CLASS), "Stream/Output/Audio"))
        d->target = id;
    if (strcmp(type, PW_TYPE_INTERFACE_Port) != 0)
        return;
    struct port *p = calloc(1, sizeof(*p));
    const char *node = spa_dict_lookup(props, PW_KEY_NODE_ID);
    const char *channel = spa_dict_lookup(props, PW_KEY_AUDIO_CHANNEL);
    if (p == NULL || node == NULL || !spa_atou32(node, &p->node, 10))
    {
        free(p);
        return;
    }
    p->id = id;
    p->output = spa_streq(spa_dict_lookup(props, PW_KEY_PORT_DIRECTION), "out");
    snprintf(p->channel, sizeof(p->channel), "%s", channel ? channel : "");
    spa_list_append(&d->ports, &p->link);
    link_ports(d);
}

static void registry_global_remove(void *object, uint32_t id)
{
    struct data *d = object;
    /* Until a match is found the target is SPA_ID_INVALID, which no global has, so other removals
       pass through to the port list. */
    if (id == d->target)
    {
        fail(d, "the stream ended before the recording");
        return;
    }
    struct port *p;
    spa_list_for_each(p, &d->ports, link)
    {
        if (p->id != id)
            continue;
        /* The plain loop is enough because it returns right after freeing the entry it stands on. */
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
    if (id == PW_ID_CORE && seq == d->sync)
        start_stream(d);
}

static void core_error(void *object, uint32_t id, int seq, int res, const char *message)
{
    struct data *d = object;
    (void)seq;
    fprintf(stderr, "app-record: error on object %u: %s (%s)\n", id, message, spa_strerror(res));
    /* An error on another object, such as a refused link, is only printed and the recording goes
       on. */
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
    (void)signal_number;
    fail(object, "stopped before the end");
}

/* Writes the lowest byte first, as WAV requires, whatever the host's byte order: 48000 (0xBB80) in
   4 bytes becomes 80 BB 00 00. */
static void put(FILE *file, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        fputc((value >> (8 * i)) & 0xff, file);
}

/* The canonical 44-byte header of PCM data; the sizes are known before the first sample. */
static void write_header(FILE *file, uint32_t frames)
{
    /* Ten seconds are 480000 frames, hence 1920000 data bytes and a RIFF size of 1920036. The
       limit of 3600 seconds gives 691200000 bytes, which fits 32 bits. */
    const uint32_t data_size = frames * CHANNELS * sizeof(int16_t);
    fputs("RIFF", file);
    put(file, 36 + data_size, 4);
    fputs("WAVEfmt ", file);
    put(file, 16, 4);
    put(file, 1, 2); /* integer PCM */
    put(file, CHANNELS, 2);
    put(file, RATE, 4);
    put(file, RATE * CHANNELS * sizeof(int16_t), 4);
    put(file, CHANNELS * sizeof(int16_t), 2);
    put(file, 16, 2);
    fputs("data", file);
    put(file, data_size, 4);
}

int main(int argc, char **argv)
{
    char *end = NULL;
    const double seconds = argc == 4 ? strtod(argv[2], &end) : 0;
    /* The argument count is tested first because end stays NULL without it. The negated range also
       rejects NaN. */
    if (argc != 4 || end == argv[2] || *end != '\0' || !(seconds > 0 && seconds <= 3600))
    {
        fprintf(stderr, "usage: %s <node.name> <seconds> <file.wav>\n", argv[0]);
        return 2;
    }
    struct data d = {
        .target_name = argv[1], .target = SPA_ID_INVALID, .frames_left = llround(seconds * RATE)};
    d.file = fopen(argv[3], "wb");
    if (d.file == NULL)
    {
        perror(argv[3]);
        return 1;
    }
    write_header(d.file, d.frames_left);
    spa_list_init(&d.ports);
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
        fprintf(stderr, "app-record: cannot connect to the PipeWire daemon\n");
        return 1;
    }
    struct spa_hook core_listener, registry_listener;
    pw_core_add_listener(d.core, &core_listener, &core_events, &d);
    d.registry = pw_core_get_registry(d.core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(d.registry, &registry_listener, &registry_events, &d);
    /* Sent after the registry request, so the daemon answers it once it has announced the globals
       that already exist. */
    d.sync = pw_core_sync(d.core, PW_ID_CORE, 0);

    pw_main_loop_run(d.loop);

    /* Buffered samples may be written only now, so a full disk can first show here. */
    if (fclose(d.file) != 0 && d.status == 0)
    {
        perror(argv[3]);
        d.status = 1;
    }
    /* A recording cut short does not match the sizes in its header, so it is not kept. */
    if (d.status != 0)
        remove(argv[3]);
    /* The stream, links and registry go while the core they belong to is still connected; the
       context and the loop follow it. */
    if (d.stream)
        pw_stream_destroy(d.stream);
    struct made *m, *next_made;
    spa_list_for_each_safe(m, next_made, &d.made, link)
    {
        pw_proxy_destroy(m->proxy);
        free(m);
    }
    struct port *p, *next;
    spa_list_for_each_safe(p, next, &d.ports, link) free(p);
    spa_hook_remove(&registry_listener);
    pw_proxy_destroy((struct pw_proxy *)d.registry);
    spa_hook_remove(&core_listener);
    pw_core_disconnect(d.core);
    pw_context_destroy(context);
    pw_main_loop_destroy(d.loop);
    pw_deinit();
    return d.status;
}
