#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spa/param/audio/raw.h>

#include "error.hpp"
#include "export.hpp"
#include "listener.hpp"
#include "spa/pod.hpp"

struct pw_stream;

namespace pipewire
{
    class core;
    class properties;

    /// The sample formats a stream offers, both interleaved (one frame holds one sample of
    /// every channel, in channel order) and in the machine's byte order.
    enum class sample_format : std::uint8_t
    {
        f32 = 0, ///< 32-bit float, full scale at -1 and 1
        s16 = 1, ///< signed 16-bit integer
    };

    /// The bytes one sample of the format takes.
    [[nodiscard]] constexpr std::uint32_t sample_size(sample_format format)
    {
        return format == sample_format::f32 ? 4 : 2;
    }

    /// Raw interleaved audio: what a stream offers, and what the daemon agreed to.
    struct TOLVANE_EXPORT audio_format
    {
        /// The highest rate a stream may ask for: 16 times 48 kHz, above anything real
        /// hardware plays. Faster rates are refused rather than offered to a graph that never
        /// schedules them.
        static constexpr std::uint32_t max_rate = 768000;

        sample_format format = sample_format::f32; ///< How each sample is written.
        /// Frames per second, 1 to max_rate; 0 leaves the rate to the graph (its clock rate,
        /// as the format event then says).
        std::uint32_t rate = 48000;
        /// 1 to 64; 0 leaves the channel count and positions to the graph (positions must be
        /// empty then), as the format event then says.
        std::uint32_t channels = 2;
        /// One SPA_AUDIO_CHANNEL_* value per channel, such as SPA_AUDIO_CHANNEL_FL. Empty means
        /// the usual layout: MONO for one channel, FL FR for two, and unpositioned otherwise.
        std::vector<std::uint32_t> positions;

        /// The EnumFormat parameter that offers this format, built with SPA's audio format
        /// helpers: a rate or channel count of 0 is left out of it, so that the graph chooses.
        /// An error (-EINVAL) for a rate above max_rate, more channels than SPA can position,
        /// or positions that do not match the channel count (or are given with 0 channels).
        [[nodiscard]] result<spa::pod> enum_format() const;
        /// Reads a Format parameter (as the daemon sends it once negotiated). Anything but raw
        /// audio in F32 or S16 with a rate and 1 to 64 channels (what SPA positions) is an error
        /// (-EINVAL or -ENOTSUP), never a crash.
        [[nodiscard]] static result<audio_format> parse(const spa::pod &param);
    };

    /// The frames of one buffer, handed to the process callback, which may read or write them
    /// only during the call. A plain view: making it, and every call on it, neither locks nor
    /// allocates, so it may be used on the realtime thread.
    class audio_buffer
    {
        void *m_data;
        std::uint32_t m_frames;
        std::uint32_t m_capacity;
        std::uint32_t m_channels;
        std::uint32_t m_rate;
        sample_format m_format;
        const std::uint32_t *m_positions;
        bool m_last = false;

      public:
        /// A view of frames (made by the stream for its process callback): data holds room for
        /// capacity frames of channels samples each, frames of them in use.
        audio_buffer(void *data, std::uint32_t frames, std::uint32_t capacity, std::uint32_t channels,
                     std::uint32_t rate, sample_format format, const std::uint32_t *positions) noexcept
            : m_data(data), m_frames(frames), m_capacity(capacity), m_channels(channels), m_rate(rate),
              m_format(format), m_positions(positions)
        {
        }

        /// Capture: the frames recorded. Playback: the frames the graph asks for in this cycle
        /// (never more than capacity()); write them, or call set_frames() with fewer.
        [[nodiscard]] std::uint32_t frames() const noexcept { return m_frames; }
        /// The most frames the memory holds.
        [[nodiscard]] std::uint32_t capacity() const noexcept { return m_capacity; }
        /// Playback: how many frames were written (at most capacity()); only they are played.
        void set_frames(std::uint32_t frames) noexcept
        {
            m_frames = frames < m_capacity ? frames : m_capacity;
        }

        /// The samples in one frame.
        [[nodiscard]] std::uint32_t channels() const noexcept { return m_channels; }
        /// Frames per second.
        [[nodiscard]] std::uint32_t rate() const noexcept { return m_rate; }
        /// The negotiated sample format.
        [[nodiscard]] sample_format format() const noexcept { return m_format; }
        /// The SPA_AUDIO_CHANNEL_* position of a channel; SPA_AUDIO_CHANNEL_UNKNOWN when the
        /// format is unpositioned or the channel is out of range.
        [[nodiscard]] std::uint32_t position(std::uint32_t channel) const noexcept
        {
            return m_positions && channel < m_channels
                       ? m_positions[channel]
                       : static_cast<std::uint32_t>(SPA_AUDIO_CHANNEL_UNKNOWN);
        }
        /// frames() * channels() samples, interleaved; also the room for capacity() frames.
        [[nodiscard]] std::size_t samples() const noexcept { return std::size_t{m_frames} * m_channels; }

        /// The samples in the negotiated format; null for the other format.
        [[nodiscard]] float *f32() const noexcept
        {
            return m_format == sample_format::f32 ? static_cast<float *>(m_data) : nullptr;
        }
        /// The samples as s16; null for the other format.
        [[nodiscard]] std::int16_t *s16() const noexcept
        {
            return m_format == sample_format::s16 ? static_cast<std::int16_t *>(m_data) : nullptr;
        }

        /// Playback: marks this buffer as the last one. It is queued with the rest of the cycle
        /// after frames() filled with silence (a converter passes on whole cycles only), and
        /// the stream drains: the process callback is not called while the queued sound plays
        /// out, and then the drained event follows once on the loop thread, after which the
        /// stream is inactive (see stream::drain).
        void finish() noexcept { m_last = true; }
        /// Whether finish() was called on this buffer.
        [[nodiscard]] bool finished() const noexcept { return m_last; }
    };

    /// The SPA_AUDIO_CHANNEL_* position SPA names name, such as SPA_AUDIO_CHANNEL_FL for "FL",
    /// SPA_AUDIO_CHANNEL_MONO for "MONO" or SPA_AUDIO_CHANNEL_AUX0 for "AUX0" (the short names
    /// of SPA's own table, as audio.position uses them; case matters). Empty for a name SPA
    /// does not know. Neither locks nor allocates.
    [[nodiscard]] TOLVANE_EXPORT std::optional<std::uint32_t> channel_position(std::string_view name);
    /// The short name SPA gives a position ("FL"); "UNK" (SPA's name for
    /// SPA_AUDIO_CHANNEL_UNKNOWN) for a value its table does not hold.
    [[nodiscard]] TOLVANE_EXPORT std::string channel_name(std::uint32_t position);

    /// Which way a stream's frames go.
    enum class stream_direction : std::uint8_t
    {
        playback = 0, ///< the stream writes frames into the graph
        capture = 1,  ///< the stream reads frames from the graph
    };

    /// The thread the process callback runs on.
    enum class stream_thread : std::uint8_t
    {
        /// The thread that runs main_loop::run, like every other callback of this library.
        /// libpipewire's data thread hands each cycle over to it, so a busy loop can make the
        /// stream miss its deadline. Cycles that come while the loop is not inside run() are
        /// left out (libpipewire would run them on its data thread): a playback stream then
        /// plays nothing, a capture stream drops what it would have read.
        loop = 0,
        /// libpipewire's realtime data thread, in the graph's cycle. The callback must return
        /// quickly and must not lock, allocate, free, block or make system calls: no
        /// std::mutex, no new, no growing std::vector or std::string, no output streams. It
        /// may touch the buffer and memory it owns, and std::atomic values shared with other
        /// threads. It must not call any other object of this library; what it may ask of a
        /// stream, and what is refused there, the stream class says.
        realtime = 1,
    };

    /// A stream's state, as libpipewire reports it.
    enum class stream_state : std::int8_t
    {
        error = -1,
        unconnected = 0,
        connecting = 1,
        paused = 2,
        streaming = 3,
    };

    /// How a stream connects.
    struct stream_options
    {
        /// The node.name (or object.serial) of the node to connect to; empty for the session's
        /// default sink (playback) or source (capture). Given as target.object, which the
        /// session manager honours.
        std::string target;
        /// Capture from a sink's monitor: target names a sink, not a source.
        bool capture_sink = false;
        stream_thread thread = stream_thread::loop; ///< Where the process callback runs.
        /// Start without processing; set_active(true) starts it.
        bool inactive = false;
        /// When the target goes away the session manager moves the stream to another node.
        /// With false it does not: WirePlumber 0.4 removes the stream (its state becomes
        /// unconnected or error), 0.5 leaves it unlinked (paused).
        bool reconnect = true;
    };

    /// The events of a stream, each a slot set with stream::on or on a stream_listener.
    enum class stream_event : std::uint8_t
    {
        state_changed = 0, ///< (old state, new state, the error text; empty unless error)
        format = 1,        ///< the format the daemon negotiated
        drained = 2,       ///< everything queued before a drain has been played: once per drain
    };

    /// A stream of raw interleaved audio on a core, owning one pw_stream: a node of this client
    /// that the session manager links to its target. Movable, not copyable. The core (and the
    /// loop and context under it) must outlive the stream. A moved-from stream may only be
    /// destroyed or assigned to.
    ///
    /// Every event callback runs on the thread that runs the loop, inside main_loop::run (the
    /// drained event of a realtime stream included: it is carried over from the data thread).
    /// The process callback runs on the thread that stream_options::thread names. Every member
    /// function is for the loop thread. The loop must keep running while the stream is
    /// connected, whichever thread processes: the daemon's commands (start, pause, new links)
    /// arrive there.
    ///
    /// What the stream's own callbacks may call on it:
    /// - Event callbacks and a process callback on the loop thread: everything but connect(),
    ///   which is refused (-EDEADLK), destruction and moving (not allowed: leave the loop
    ///   first). disconnect() takes effect at once for the owner (no process call, no audio
    ///   from then on; a realtime process callback is not running once it returns), while
    ///   the node leaves the graph once the callback has returned to the loop (libpipewire
    ///   is still using its buffers during the call). on() and listen() work as event says,
    ///   and a stream_listener may be destroyed.
    /// - A process callback on the realtime thread: connect(), disconnect(), set_active(),
    ///   drain() and the volumes are refused (-EDEADLK; the error's text is allocated, so
    ///   the refusal marks a mistake, not a way to ask): use audio_buffer::finish() to drain;
    ///   state() and node_id() give what the loop thread last saw, format() is null (the
    ///   audio_buffer has the format) and get() is the pointer; on(), listen(), a listener's
    ///   destruction, the stream's destruction and moving are not allowed.
    class TOLVANE_EXPORT stream
    {
      public:
        /// The events, naming the slots.
        using event_type = stream_event;
        /// The stream's event slots, one per event.
        using handler_type = event_handler<
            event<stream_event::state_changed, void(stream_state, stream_state, const std::string &)>,
            event<stream_event::format, void(const audio_format &)>, event<stream_event::drained, void()>>;
        /// Called once for every buffer the graph has ready (see audio_buffer).
        using process_type = std::function<void(audio_buffer &)>;

      private:
        struct impl;
        std::unique_ptr<impl> m_impl;

        explicit stream(std::unique_ptr<impl> state);

        template <typename> friend class event_listener;
        [[nodiscard]] std::shared_ptr<event_hub<handler_type>> hub() const;

      public:
        /// A new unconnected stream named name on the core, with the properties props (such as
        /// media.role or application.name; only read). media.type "Audio" is added unless
        /// props sets it. The error when libpipewire makes no stream.
        [[nodiscard]] static result<stream> create(core &core, const std::string &name,
                                                   const properties &props);

        /// Takes over the other's stream, its slots and its listeners; the other may then only
        /// be destroyed or assigned to.
        stream(stream &&other) noexcept;
        /// Destroys the stream held so far, then takes over the other's.
        stream &operator=(stream &&other) noexcept;
        /// Disconnects and destroys the stream: once it returns the process callback is not
        /// running and is never called again.
        ~stream();

        stream(const stream &) = delete;
        stream &operator=(const stream &) = delete;

        /// Stores the callback of one event, replacing an earlier one; an empty function
        /// empties the slot (see event for the rules). Loop thread only.
        template <stream_event E>
        void on(typename handler_type::template slot_type<E>::callback_type &&callback)
        {
            hub()->own().template at<E>().set(std::move(callback));
        }

        /// A new listener on this stream's events (stream_listener), registered until it is
        /// destroyed; several may listen at once. Loop thread only.
        template <typename Listener> [[nodiscard]] Listener listen() const { return Listener{*this}; }

        /// Offers format (a rate or channel count of 0 left to the graph) and connects, without
        /// blocking. The stream then waits for the session manager to link it; the state,
        /// format and process events say how far it got. process is kept until the stream is
        /// disconnected or destroyed and cannot be replaced before: on the realtime thread it
        /// may be running at any moment. An error for a format that cannot be offered (-EINVAL,
        /// a rate above audio_format::max_rate among them), an empty process, a stream that is
        /// already connected (-EBUSY), or a call from one of the stream's callbacks (-EDEADLK).
        [[nodiscard]] result<void> connect(stream_direction direction, const audio_format &format,
                                           const stream_options &options, process_type process);
        /// Disconnects: once it returns the process callback is not running and is not called
        /// again, and (outside a callback) the stream may be connected again. process is
        /// destroyed then, or, from a callback, once that has returned to the loop. Does
        /// nothing on an unconnected stream; refused (-EDEADLK) from a realtime callback.
        result<void> disconnect();

        /// Starts (true) or pauses (false) processing; the state event follows.
        result<void> set_active(bool active);
        /// Plays out what is queued, then fires drained once (a drain asked for again before
        /// that joins it); the process callback is not called meanwhile, and after the
        /// drained event the stream is inactive (paused, as its state event says) until
        /// set_active(true) resumes processing. Pausing it first ends the drain without the
        /// event. Does not block. From the process callback use audio_buffer::finish()
        /// instead, which drains the same way. An error for a stream that is not connected
        /// (-ENOTCONN) or inactive (-EAGAIN: nothing would play out, so no drained event would
        /// ever come; set_active(true) first).
        result<void> drain();
        /// The stream's own volume, linear (1 leaves the sound as it is): one factor for every
        /// channel, and one per channel in channel order; the two multiply. Mute silences the
        /// stream and keeps both. Each takes effect in a later cycle; no answer is awaited.
        result<void> set_volume(float volume);
        /// The per-channel factors, in channel order (see set_volume).
        result<void> set_channel_volumes(const std::vector<float> &volumes);
        /// Silences the stream, or lets it be heard again (see set_volume).
        result<void> set_mute(bool mute);

        /// The state the loop saw last.
        [[nodiscard]] stream_state state() const;
        /// The format negotiated last; empty until the format event. Owned by the stream, valid
        /// until the next format event or disconnect.
        [[nodiscard]] const audio_format *format() const;
        /// The id of the stream's node in the graph; SPA_ID_INVALID before it is known.
        [[nodiscard]] std::uint32_t node_id() const;
        /// The libpipewire stream, owned by this object.
        [[nodiscard]] pw_stream *get() const;
    };

    /// A listener on a stream's events (see event_listener and stream::listen).
    using stream_listener = event_listener<stream>;
} // namespace pipewire
