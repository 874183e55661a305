#include <tolvane/context.hpp>
#include <tolvane/core.hpp>
#include <tolvane/main_loop.hpp>
#include <tolvane/properties.hpp>
#include <tolvane/stream.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <pipewire/keys.h>
#include <pipewire/loop.h>
#include <pipewire/properties.h>
#include <pipewire/stream.h>
#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>
#include <spa/param/param.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/utils/dict.h>

namespace pipewire
{
    namespace
    {
        // As many channels as SPA's description of a format can position.
        constexpr std::uint32_t max_channels = sizeof(spa_audio_info_raw::position) / sizeof(std::uint32_t);

        // Uses a negative errno, as libpipewire's own results do, so that callers can treat both
        // kinds of failure alike.
        error invalid(const char *message)
        {
            return error{0, -EINVAL, message};
        }

        // Set while this thread runs a realtime process callback, where no call on a stream
        // is safe: they take locks, allocate or wait for the loop.
        thread_local bool in_realtime_process = false;

        error refused_from_realtime()
        {
            return error{0, -EDEADLK, "not from a realtime process callback: it may not wait or allocate"};
        }

        // Both are interleaved formats, which is why a frame is one stride long and a single data
        // block holds all channels.
        std::uint32_t spa_format_of(sample_format format)
        {
            return format == sample_format::f32 ? SPA_AUDIO_FORMAT_F32 : SPA_AUDIO_FORMAT_S16;
        }

        // What the process callback needs of the negotiated format, in fixed storage so that
        // it can be copied without allocating.
        struct layout
        {
            sample_format format = sample_format::f32;
            std::uint32_t channels = 0; // none: no format yet
            std::uint32_t rate = 0;
            std::uint32_t stride = 0; // bytes per frame
            bool positioned = false;
            std::array<std::uint32_t, max_channels> positions{};
        };

        // Hands the newest layout from the loop thread to the thread that runs the process
        // callback without a lock: three slots, of which the writer owns one, the reader one,
        // and the third waits in between. Each side only ever swaps its own slot with the
        // waiting one, so neither ever touches a slot the other is using.
        class layout_exchange
        {
            // A flag bit above the two bits that hold a slot index of 0 to 2; masking with 3
            // strips it again.
            static constexpr std::uint8_t fresh = 4;
            std::array<layout, 3> m_slots{};
            // The index of the waiting slot, plus the fresh bit while the reader has not yet taken
            // it. The three indices start out different and only ever change by swapping, so they
            // stay different.
            std::atomic<std::uint8_t> m_waiting{1};
            std::uint8_t m_back = 0;  // the writer's
            std::uint8_t m_front = 2; // the reader's

          public:
            // Calls must not overlap, as there is one writer slot. From the start, slot 0 is
            // filled, 4 goes into m_waiting and 1 comes back as the next slot to write. A second
            // call before the reader looks swaps in 5 and gets slot 0 back, so the unread layout
            // is dropped in favour of the newer one.
            void publish(const layout &next)
            {
                m_slots[m_back] = next;
                // The release half makes the filled slot visible to the reader; the acquire half
                // makes sure the reader is done with the slot that comes back.
                m_back =
                    m_waiting.exchange(static_cast<std::uint8_t>(m_back | fresh), std::memory_order_acq_rel) &
                    3;
            }

            // For the reading thread alone. The reference holds until the next call, because the
            // writer cannot get at the front slot before it is swapped away.
            const layout &current()
            {
                // A relaxed load is enough for this cheap test, since the exchange does the
                // synchronising. The old front slot goes back without the fresh bit, so later
                // calls keep returning the same layout until another is published.
                if (m_waiting.load(std::memory_order_relaxed) & fresh)
                {
                    m_front = m_waiting.exchange(m_front, std::memory_order_acq_rel) & 3;
                }
                return m_slots[m_front];
            }
        };

        stream_state convert(pw_stream_state state)
        {
            switch (state)
            {
            case PW_STREAM_STATE_ERROR:
                return stream_state::error;
            case PW_STREAM_STATE_UNCONNECTED:
                return stream_state::unconnected;
            case PW_STREAM_STATE_CONNECTING:
                return stream_state::connecting;
            case PW_STREAM_STATE_PAUSED:
                return stream_state::paused;
            case PW_STREAM_STATE_STREAMING:
                return stream_state::streaming;
            }
            // Reached only by a value outside the enumerators above.
            return stream_state::error;
        }

        // Checks a format and fills SPA's description of it.
        // A rate or channel count of 0 stays 0, which SPA's builder leaves out of the
        // parameter, so that the converter behind the stream takes the graph's.
        result<spa_audio_info_raw> describe(const audio_format &format)
        {
            if (format.rate > audio_format::max_rate)
            {
                return tl::unexpected(invalid("the rate is above audio_format::max_rate"));
            }
            if (format.channels > max_channels)
            {
                return tl::unexpected(invalid("the channel count is more than SPA can position"));
            }
            if (!format.positions.empty() && format.positions.size() != format.channels)
            {
                return tl::unexpected(invalid("the positions do not match the channel count"));
            }
            spa_audio_info_raw info{};
            info.format = static_cast<spa_audio_format>(spa_format_of(format.format));
            info.rate = format.rate;
            info.channels = format.channels;
            if (!format.positions.empty())
            {
                std::copy(format.positions.begin(), format.positions.end(), info.position);
            }
            else if (format.channels == 1)
            {
                info.position[0] = SPA_AUDIO_CHANNEL_MONO;
            }
            else if (format.channels == 2)
            {
                info.position[0] = SPA_AUDIO_CHANNEL_FL;
                info.position[1] = SPA_AUDIO_CHANNEL_FR;
            }
            else if (format.channels > 2)
            {
                info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
            }
            return info;
        }
    } // namespace

    result<spa::pod> audio_format::enum_format() const
    {
        auto info = describe(*this);
        if (!info)
        {
            return tl::unexpected(std::move(info.error()));
        }
        // Room for the largest format: the fixed keys and 64 positions take under 512 bytes.
        alignas(8) std::array<std::uint8_t, 1024> buffer{};
        // The builder writes into the stack buffer and has no overflow callback, so it cannot
        // grow; a format that does not fit has to be caught by the null check.
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, buffer.data(), buffer.size());
        const spa_pod *param = spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &*info);
        if (param == nullptr)
        {
            return tl::unexpected(error{0, -ENOSPC, "the format does not fit its buffer"});
        }
        return spa::pod{param};
    }

    result<audio_format> audio_format::parse(const spa::pod &param)
    {
        const spa_pod *raw = param.get();
        // The format parsers expect an object, so this has to be settled before they run.
        if (raw == nullptr || !spa_pod_is_object(raw))
        {
            return tl::unexpected(invalid("the format is not an object"));
        }
        std::uint32_t media_type = 0;
        std::uint32_t media_subtype = 0;
        // A format may just as well describe video or encoded audio. Those get -ENOTSUP, while a
        // POD that cannot be read as a format object gets -EINVAL.
        if (spa_format_parse(raw, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_audio ||
            media_subtype != SPA_MEDIA_SUBTYPE_raw)
        {
            return tl::unexpected(error{0, -ENOTSUP, "the format is not raw audio"});
        }
        spa_audio_info_raw info{};
        if (spa_format_audio_raw_parse(raw, &info) < 0)
        {
            return tl::unexpected(invalid("the raw audio format cannot be read"));
        }
        audio_format format;
        switch (info.format)
        {
        case SPA_AUDIO_FORMAT_F32:
            format.format = sample_format::f32;
            break;
        case SPA_AUDIO_FORMAT_S16:
            format.format = sample_format::s16;
            break;
        default:
            return tl::unexpected(error{0, -ENOTSUP, "the sample format is neither F32 nor S16"});
        }
        // Must precede the copy of the positions, which reads as many array entries as there are
        // channels. It also guarantees a stride above 0 for any format that parses.
        if (info.rate == 0 || info.channels == 0 || info.channels > max_channels)
        {
            return tl::unexpected(invalid("the format has no rate or an impossible channel count"));
        }
        format.rate = info.rate;
        format.channels = info.channels;
        if (!SPA_FLAG_IS_SET(info.flags, SPA_AUDIO_FLAG_UNPOSITIONED))
        {
            format.positions.assign(info.position, info.position + info.channels);
        }
        return format;
    }

    std::optional<std::uint32_t> channel_position(std::string_view name)
    {
        for (const spa_type_info *info = spa_type_audio_channel; info->name != nullptr; info++)
        {
            if (name == spa_debug_type_short_name(info->name))
            {
                return info->type;
            }
        }
        return std::nullopt;
    }

    std::string channel_name(std::uint32_t position)
    {
        const spa_type_info *info = spa_type_audio_channel;
        for (; info->name != nullptr; info++)
        {
            if (info->type == position)
            {
                return spa_debug_type_short_name(info->name);
            }
        }
        // The table opens with SPA_AUDIO_CHANNEL_UNKNOWN.
        const char *unknown = spa_type_audio_channel[0].name;
        return unknown != nullptr ? spa_debug_type_short_name(unknown) : "UNK";
    }

    struct stream::impl
    {
        pw_stream *raw = nullptr;
        // Shared with the listeners, which may outlive the stream.
        std::shared_ptr<event_hub<handler_type>> slots = std::make_shared<event_hub<handler_type>>();
        listener events;

        stream_direction direction = stream_direction::playback;
        stream_thread thread = stream_thread::loop;
        bool connected = false;
        bool active = false;
        // media.category and media.class are the stream's own, not the owner's.
        bool own_category = false;
        bool own_class = false;
        // libpipewire reports the end of a drain on the data thread; this event source on
        // the loop carries it over.
        pw_loop *loop = nullptr;
        const main_loop *owner_loop = nullptr;
        spa_source *wake = nullptr;
        std::atomic<bool> drained_pending{false};
        // A drain was asked for (by drain() or by finish() on either thread) and has not
        // ended yet. libpipewire reports drained in every cycle until the stream is paused,
        // so only the first report of a drain reaches the owner.
        std::atomic<bool> draining{false};

        // How many of the owner's callbacks are running on the loop thread. A disconnect
        // asked for from one of them frees the buffers and the node libpipewire is still
        // working on, so it waits for this event source, which runs from the loop.
        int depth = 0;
        bool disconnect_pending = false;
        // The end of a drain pauses the stream, also from the loop.
        bool pause_pending = false;
        spa_source *deferred = nullptr;
        // Whether the owner's process callback may be called, and whether it is being called
        // on the data thread: a disconnect turns the one off and waits for the other.
        std::atomic<bool> process_enabled{false};
        std::atomic<bool> process_busy{false};
        // What the loop thread saw last, for a realtime process callback that asks.
        std::atomic<stream_state> last_state{stream_state::unconnected};
        std::atomic<std::uint32_t> last_node_id{SPA_ID_INVALID};
        // Set while the stream is torn down: libpipewire still reports the disconnect, but no
        // callback of the owner may run then.
        bool closing = false;
        // Called by process_one(), perhaps on the data thread, so it is replaced only while the
        // stream is disconnected.
        process_type process;
        // The owner's copy of the format, returned by format(). The process callback works from
        // layouts instead, since this one may change under it.
        std::optional<audio_format> negotiated;
        layout_exchange layouts;

        impl() = default;
        impl(const impl &) = delete;
        impl &operator=(const impl &) = delete;

        ~impl()
        {
            closing = true;
            slots->close();
            if (raw != nullptr)
            {
                // The disconnect takes the node off the data thread, so no callback is running
                // there when the hook that leads to them is taken out.
                pw_stream_disconnect(raw);
                events.destroy();
                pw_stream_destroy(raw);
            }
            if (wake != nullptr)
            {
                pw_loop_destroy_source(loop, wake);
            }
            if (deferred != nullptr)
            {
                pw_loop_destroy_source(loop, deferred);
            }
        }

        // Counts a callback of the owner on the loop thread while it runs.
        class callback_scope
        {
            impl &m_self;

          public:
            explicit callback_scope(impl &self) : m_self(self) { m_self.depth++; }
            ~callback_scope() { m_self.depth--; }
            callback_scope(const callback_scope &) = delete;
            callback_scope &operator=(const callback_scope &) = delete;
        };

        // From here on the owner's process callback is not called, and it is not running
        // when this returns. A realtime callback is short, so waiting for it is brief.
        void stop_process()
        {
            process_enabled.store(false, std::memory_order_seq_cst);
            while (process_busy.load(std::memory_order_seq_cst))
            {
                std::this_thread::yield();
            }
        }

        void finish_disconnect()
        {
            disconnect_pending = false;
            pw_stream_disconnect(raw);
            process = nullptr;
            draining.store(false, std::memory_order_relaxed);
            forget_format();
        }

        // Possibly on the data thread: only an atomic and a write to an eventfd.
        void carry_drained()
        {
            // Stored before the signal, so that the loop finds the flag set when it wakes. Two
            // drains reported before the loop runs merge into one event.
            drained_pending.store(true, std::memory_order_release);
            pw_loop_signal_event(loop, wake);
        }

        // On the loop thread, for every report of libpipewire's: the first of a drain pauses
        // the stream, which ends the reports, and tells the owner.
        void fire_drained()
        {
            if (closing || !connected || !draining.exchange(false, std::memory_order_acq_rel))
            {
                return;
            }
            // Paused from the loop, once libpipewire's report has returned.
            active = false;
            pause_pending = true;
            pw_loop_signal_event(loop, deferred);
            callback_scope scope(*this);
            event_hub<handler_type>::deliver<stream_event::drained>(slots);
        }

        // Clears both copies of the format together. The empty layout has 0 channels, which makes
        // process_one() hand buffers back without calling the owner. No format event is fired for
        // this.
        void forget_format()
        {
            negotiated.reset();
            layouts.publish(layout{});
        }

        void format_changed(const spa_pod *param)
        {
            if (param == nullptr)
            {
                forget_format();
                return;
            }
            auto format = audio_format::parse(spa::pod{param});
            if (!format)
            {
                forget_format();
                pw_stream_set_error(raw, format.error().res(), "%s", format.error().what());
                return;
            }
            layout next;
            next.format = format->format;
            next.channels = format->channels;
            next.rate = format->rate;
            next.stride = sample_size(format->format) * format->channels;
            next.positioned = !format->positions.empty();
            std::copy(format->positions.begin(), format->positions.end(), next.positions.begin());
            layouts.publish(next);
            negotiated = std::move(*format);
            if (!closing)
            {
                callback_scope scope(*this);
                event_hub<handler_type>::deliver<stream_event::format>(slots, *negotiated);
            }
        }

        // On the thread of the process callback: the loop's, or the realtime data thread.
        // Nothing here locks or allocates.
        void process_one()
        {
            // libpipewire hands a loop stream's cycle to the loop, but runs it right there on
            // the data thread when the loop is not inside run() at that moment: the callback
            // would then race with the loop thread. That cycle is left out (nothing dequeued),
            // as a loop that is not running could not have processed it either.
            if (thread == stream_thread::loop && !owner_loop->runs_here())
            {
                return;
            }
            pw_buffer *buffer = pw_stream_dequeue_buffer(raw);
            if (buffer == nullptr)
            {
                return;
            }
            const layout &current = layouts.current();
            spa_buffer *spa = buffer->buffer;
            spa_data *data = spa != nullptr && spa->n_datas > 0 ? &spa->datas[0] : nullptr;
            if (data == nullptr || data->data == nullptr || data->chunk == nullptr || current.channels == 0)
            {
                if (data != nullptr && data->chunk != nullptr && direction == stream_direction::playback)
                {
                    data->chunk->size = 0;
                }
                pw_stream_queue_buffer(raw, buffer);
                return;
            }
            const std::uint32_t capacity = data->maxsize / current.stride;
            const std::uint32_t *positions = current.positioned ? current.positions.data() : nullptr;
            bool last = false;
            if (direction == stream_direction::playback)
            {
                std::uint32_t frames = capacity;
                if (buffer->requested != 0 && buffer->requested < frames)
                {
                    frames = static_cast<std::uint32_t>(buffer->requested);
                }
                audio_buffer view{data->data,   frames,         capacity, current.channels,
                                  current.rate, current.format, positions};
                if (!call_process(view))
                {
                    view.set_frames(0);
                }
                last = view.finished();
                std::uint32_t played = view.frames();
                if (last && played < frames)
                {
                    // The converter behind the stream passes on whole cycles only: frames
                    // short of one would stay in it when the stream drains, unheard.
                    std::memset(SPA_PTROFF(data->data, played * current.stride, void), 0,
                                std::size_t{frames - played} * current.stride);
                    played = frames;
                }
                data->chunk->offset = 0;
                data->chunk->stride = static_cast<std::int32_t>(current.stride);
                data->chunk->size = played * current.stride;
            }
            else
            {
                const std::uint32_t offset = std::min(data->chunk->offset, data->maxsize);
                const std::uint32_t size = std::min(data->chunk->size, data->maxsize - offset);
                // Samples are read in place, so they must start on a sample boundary.
                const bool aligned = offset % sample_size(current.format) == 0;
                const std::uint32_t frames = aligned ? size / current.stride : 0;
                audio_buffer view{SPA_PTROFF(data->data, offset, void),
                                  frames,
                                  frames,
                                  current.channels,
                                  current.rate,
                                  current.format,
                                  positions};
                if (frames > 0)
                {
                    call_process(view);
                }
            }
            pw_stream_queue_buffer(raw, buffer);
            if (last && process_enabled.load(std::memory_order_relaxed))
            {
                // On its own thread this only marks the stream as draining.
                draining.store(true, std::memory_order_release);
                pw_stream_flush(raw, true);
            }
        }

        // Calls the owner's process callback unless the stream is being disconnected; false
        // when it did not.
        bool call_process(audio_buffer &view)
        {
            if (thread == stream_thread::loop)
            {
                if (!process_enabled.load(std::memory_order_relaxed) || !process)
                {
                    return false;
                }
                callback_scope scope(*this);
                process(view);
                return true;
            }
            // Announced before the check, so that a disconnect either sees it or stops the
            // call from starting.
            process_busy.store(true, std::memory_order_seq_cst);
            const bool enabled = process_enabled.load(std::memory_order_seq_cst);
            if (enabled)
            {
                in_realtime_process = true;
                process(view);
                in_realtime_process = false;
            }
            process_busy.store(false, std::memory_order_release);
            return enabled;
        }

        // Hidden: a record nested in an exported class would otherwise export its statics.
        [[gnu::visibility("hidden")]] static const pw_stream_events callbacks;
    };

    const pw_stream_events stream::impl::callbacks = []
    {
        pw_stream_events events{};
        events.version = PW_VERSION_STREAM_EVENTS;
        events.state_changed = [](void *data, pw_stream_state old, pw_stream_state state, const char *message)
        {
            auto *self = static_cast<impl *>(data);
            self->last_state.store(convert(state), std::memory_order_relaxed);
            self->last_node_id.store(pw_stream_get_node_id(self->raw), std::memory_order_relaxed);
            if (!self->closing && self->slots->wanted<stream_event::state_changed>())
            {
                callback_scope scope(*self);
                event_hub<handler_type>::deliver<stream_event::state_changed>(
                    self->slots, convert(old), convert(state), std::string{message ? message : ""});
            }
        };
        events.param_changed = [](void *data, std::uint32_t id, const spa_pod *param)
        {
            if (id == SPA_PARAM_Format)
            {
                static_cast<impl *>(data)->format_changed(param);
            }
        };
        events.process = [](void *data) { static_cast<impl *>(data)->process_one(); };
        events.drained = [](void *data)
        {
            // libpipewire reports it on the data thread, also for a loop stream (its hand-over
            // to the main loop runs there whenever the loop is not running at that moment).
            static_cast<impl *>(data)->carry_drained();
        };
        return events;
    }();

    stream::stream(std::unique_ptr<impl> state) : m_impl(std::move(state)) {}

    result<stream> stream::create(core &core, const std::string &name, const properties &props)
    {
        pw_properties *copy = pw_properties_copy(props.get());
        if (copy == nullptr)
        {
            return tl::unexpected(error{0, -ENOMEM, "could not copy the stream's properties"});
        }
        if (pw_properties_get(copy, PW_KEY_MEDIA_TYPE) == nullptr)
        {
            // The session manager picks a default target by media type.
            pw_properties_set(copy, PW_KEY_MEDIA_TYPE, "Audio");
        }
        auto state = std::make_unique<impl>();
        state->own_category = pw_properties_get(copy, PW_KEY_MEDIA_CATEGORY) == nullptr;
        state->own_class = pw_properties_get(copy, PW_KEY_MEDIA_CLASS) == nullptr;
        errno = 0;
        // pw_stream_new owns the properties from here on, whether or not it makes a stream.
        state->raw = pw_stream_new(core.get(), name.c_str(), copy);
        if (state->raw == nullptr)
        {
            return tl::unexpected(error{0, errno ? -errno : -EIO, "could not create the stream"});
        }
        auto *self = state.get();
        state->owner_loop = core.get_context()->get_loop();
        state->loop = state->owner_loop->get();
        state->wake = pw_loop_add_event(
            state->loop,
            [](void *data, std::uint64_t)
            {
                auto *owner = static_cast<impl *>(data);
                if (owner->drained_pending.exchange(false, std::memory_order_acq_rel))
                {
                    owner->fire_drained();
                }
            },
            self);
        if (state->wake == nullptr)
        {
            return tl::unexpected(
                error{0, errno ? -errno : -EIO, "could not create the stream's event source"});
        }
        state->deferred = pw_loop_add_event(
            state->loop,
            [](void *data, std::uint64_t)
            {
                auto *owner = static_cast<impl *>(data);
                if (owner->depth != 0)
                {
                    return;
                }
                if (owner->disconnect_pending)
                {
                    owner->finish_disconnect();
                }
                if (owner->pause_pending && owner->connected)
                {
                    owner->pause_pending = false;
                    pw_stream_set_active(owner->raw, false);
                }
            },
            self);
        if (state->deferred == nullptr)
        {
            return tl::unexpected(
                error{0, errno ? -errno : -EIO, "could not create the stream's event source"});
        }
        state->events.add(nullptr, [&](spa_hook *hook)
                          { pw_stream_add_listener(self->raw, hook, &impl::callbacks, self); });
        return stream{std::move(state)};
    }

    // A moved-from stream has no impl left; it may only be destroyed or assigned to.
    stream::stream(stream &&other) noexcept = default;
    stream &stream::operator=(stream &&other) noexcept = default;
    stream::~stream() = default;

    std::shared_ptr<event_hub<stream::handler_type>> stream::hub() const
    {
        return m_impl->slots;
    }

    result<void> stream::connect(stream_direction direction, const audio_format &format,
                                 const stream_options &options, process_type process)
    {
        if (in_realtime_process)
        {
            return tl::unexpected(refused_from_realtime());
        }
        if (m_impl->depth > 0)
        {
            return tl::unexpected(
                error{0, -EDEADLK, "not from the stream's own callbacks: connect once they return"});
        }
        if (m_impl->connected)
        {
            return tl::unexpected(error{0, -EBUSY, "the stream is already connected"});
        }
        if (m_impl->disconnect_pending)
        {
            // Disconnected from a callback; the loop has not let libpipewire go of it yet.
            m_impl->finish_disconnect();
        }
        if (!process)
        {
            return tl::unexpected(invalid("the stream has no process callback"));
        }
        auto param = format.enum_format();
        if (!param)
        {
            return tl::unexpected(std::move(param.error()));
        }

        const bool playback = direction == stream_direction::playback;
        // A null value removes the key: a target of an earlier connection must not stay.
        std::vector<spa_dict_item> items{
            {PW_KEY_TARGET_OBJECT, options.target.empty() ? nullptr : options.target.c_str()},
            {PW_KEY_STREAM_CAPTURE_SINK, !playback && options.capture_sink ? "true" : nullptr},
        };
        // The category and class follow the direction of each connection, unless the owner gave
        // them: libpipewire sets the class on the first connection only.
        if (m_impl->own_category)
        {
            items.push_back({PW_KEY_MEDIA_CATEGORY, playback ? "Playback" : "Capture"});
        }
        if (m_impl->own_class)
        {
            items.push_back({PW_KEY_MEDIA_CLASS, playback ? "Stream/Output/Audio" : "Stream/Input/Audio"});
        }
        const spa_dict dict{0, static_cast<std::uint32_t>(items.size()), items.data()};
        pw_stream_update_properties(m_impl->raw, &dict);

        std::uint32_t flags = PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS;
        if (options.thread == stream_thread::realtime)
        {
            flags |= PW_STREAM_FLAG_RT_PROCESS;
        }
        if (options.inactive)
        {
            flags |= PW_STREAM_FLAG_INACTIVE;
        }
        if (!options.reconnect)
        {
            flags |= PW_STREAM_FLAG_DONT_RECONNECT;
        }

        // Set before the node exists, so the data thread only ever sees them complete.
        m_impl->direction = direction;
        m_impl->thread = options.thread;
        m_impl->process = std::move(process);
        m_impl->forget_format();
        m_impl->draining.store(false, std::memory_order_relaxed);
        m_impl->pause_pending = false;
        m_impl->process_enabled.store(true, std::memory_order_seq_cst);
        const spa_pod *params[] = {param->get()};
        const int res = pw_stream_connect(m_impl->raw, playback ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT,
                                          PW_ID_ANY, static_cast<pw_stream_flags>(flags), params, 1);
        if (res < 0)
        {
            m_impl->process_enabled.store(false, std::memory_order_seq_cst);
            m_impl->process = nullptr;
            return tl::unexpected(error{0, res, "could not connect the stream"});
        }
        m_impl->connected = true;
        m_impl->active = !options.inactive;
        return {};
    }

    result<void> stream::disconnect()
    {
        if (in_realtime_process)
        {
            return tl::unexpected(refused_from_realtime());
        }
        if (!m_impl->connected)
        {
            return {};
        }
        m_impl->connected = false;
        m_impl->stop_process();
        if (m_impl->depth > 0)
        {
            m_impl->disconnect_pending = true;
            pw_loop_signal_event(m_impl->loop, m_impl->deferred);
            return {};
        }
        m_impl->finish_disconnect();
        return {};
    }

    result<void> stream::set_active(bool active)
    {
        if (in_realtime_process)
        {
            return tl::unexpected(refused_from_realtime());
        }
        m_impl->pause_pending = false;
        const int res = pw_stream_set_active(m_impl->raw, active);
        if (res < 0)
        {
            return tl::unexpected(error{0, res, "could not change whether the stream is active"});
        }
        m_impl->active = active;
        if (!active)
        {
            // libpipewire forgets a drain when paused, so no drained event would come.
            m_impl->draining.store(false, std::memory_order_relaxed);
        }
        return {};
    }

    result<void> stream::drain()
    {
        if (in_realtime_process)
        {
            return tl::unexpected(refused_from_realtime());
        }
        if (!m_impl->connected)
        {
            return tl::unexpected(error{0, -ENOTCONN, "the stream is not connected"});
        }
        if (!m_impl->active)
        {
            return tl::unexpected(error{
                0, -EAGAIN, "the stream is inactive, so nothing would play out: set_active(true) first"});
        }
        m_impl->draining.store(true, std::memory_order_release);
        const int res = pw_stream_flush(m_impl->raw, true);
        if (res < 0)
        {
            m_impl->draining.store(false, std::memory_order_relaxed);
            return tl::unexpected(error{0, res, "could not drain the stream"});
        }
        return {};
    }

    namespace
    {
        result<void> set_control(pw_stream *raw, std::uint32_t id, std::uint32_t count, float *values)
        {
            if (in_realtime_process)
            {
                return tl::unexpected(refused_from_realtime());
            }
            const int res = pw_stream_set_control(raw, id, count, values, 0);
            if (res < 0)
            {
                return tl::unexpected(error{0, res, "could not set the stream's control"});
            }
            return {};
        }
    } // namespace

    result<void> stream::set_volume(float volume)
    {
        return set_control(m_impl->raw, SPA_PROP_volume, 1, &volume);
    }

    result<void> stream::set_channel_volumes(const std::vector<float> &volumes)
    {
        // Keeps the copy within the fixed array. The count passed on is that of the volumes given,
        // so two values set two channels whatever the array's length.
        if (volumes.empty() || volumes.size() > max_channels)
        {
            return tl::unexpected(invalid("a stream has 1 to 64 channel volumes"));
        }
        std::array<float, max_channels> values{};
        std::copy(volumes.begin(), volumes.end(), values.begin());
        return set_control(m_impl->raw, SPA_PROP_channelVolumes, static_cast<std::uint32_t>(volumes.size()),
                           values.data());
    }

    result<void> stream::set_mute(bool mute)
    {
        // Controls carry floats, so the switch is sent as 1 or 0.
        float value = mute ? 1.0F : 0.0F;
        return set_control(m_impl->raw, SPA_PROP_mute, 1, &value);
    }

    stream_state stream::state() const
    {
        if (in_realtime_process)
        {
            return m_impl->last_state.load(std::memory_order_relaxed);
        }
        return convert(pw_stream_get_state(m_impl->raw, nullptr));
    }

    const audio_format *stream::format() const
    {
        if (in_realtime_process)
        {
            return nullptr;
        }
        return m_impl->negotiated ? &*m_impl->negotiated : nullptr;
    }

    std::uint32_t stream::node_id() const
    {
        if (in_realtime_process)
        {
            return m_impl->last_node_id.load(std::memory_order_relaxed);
        }
        return pw_stream_get_node_id(m_impl->raw);
    }

    // The stream keeps ownership: its destructor destroys this pointer, so the caller must not.
    pw_stream *stream::get() const
    {
        return m_impl->raw;
    }
} // namespace pipewire
