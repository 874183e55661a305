/*
 * Makes PipeWire nodes inside the test process, a stereo playback stream and a filter with one
 * output port, whose properties can change while they live. Each node has its own thread loop, and
 * the test's thread creates and updates the node under that loop's lock. Property lists become
 * pw_properties when a node is made and a borrowed spa_dict for later updates. Failures are noted
 * under the lock and thrown once it is released. On destruction the node is disconnected, its loop
 * drained and the node freed, and only then does the loop stop.
 */
#include "changing_nodes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pipewire/filter.h>
#include <pipewire/keys.h>
#include <pipewire/pipewire.h>
#include <pipewire/stream.h>
#include <pipewire/thread-loop.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/dict.h>

namespace test_support
{
    namespace
    {
        // The thread loop one node of this process runs on.
        class node_loop
        {
            pw_thread_loop *m_loop = nullptr;
            // Used with the loop's lock held: finish clears it and waits for it, mark_flushed sets
            // it.
            bool m_flushed = false;

            // Queued by finish behind the calls already waiting on the loop, so those have run by
            // the time this does. The signal wakes the thread waiting in finish; false means the
            // loop does not wait for that thread to acknowledge it.
            static int mark_flushed(spa_loop * /*loop*/, bool /*async*/, std::uint32_t /*seq*/,
                                    const void * /*data*/, std::size_t /*size*/, void *user_data)
            {
                auto *self = static_cast<node_loop *>(user_data);
                self->m_flushed = true;
                pw_thread_loop_signal(self->m_loop, false);
                return 0;
            }

          public:
            explicit node_loop(const char *name)
            {
                pw_init(nullptr, nullptr);
                m_loop = pw_thread_loop_new(name, nullptr);
                if (m_loop == nullptr || pw_thread_loop_start(m_loop) != 0)
                {
                    throw std::runtime_error(std::string{"cannot start a loop for "} + name);
                }
            }
            // Stopping joins the loop's thread, so the lock must not be held here, and no callback
            // can be running when the loop is destroyed.
            ~node_loop()
            {
                pw_thread_loop_stop(m_loop);
                pw_thread_loop_destroy(m_loop);
            }
            node_loop(const node_loop &) = delete;
            node_loop &operator=(const node_loop &) = delete;

            [[nodiscard]] pw_loop *loop() const { return pw_thread_loop_get_loop(m_loop); }

            // Runs work on the calling thread, not the loop's, while the lock keeps the loop from
            // dispatching. Work must report failure through a captured variable rather than throw,
            // because the unlock is a plain call after it.
            void locked(const std::function<void()> &work)
            {
                pw_thread_loop_lock(m_loop);
                work();
                pw_thread_loop_unlock(m_loop);
            }

            // A node's data thread can leave calls queued on this loop that its destruction
            // does not cancel: the node is stopped first, the loop runs what is queued, and
            // only then is the node freed.
            void finish(const std::function<void()> &disconnect, const std::function<void()> &destroy)
            {
                pw_thread_loop_lock(m_loop);
                disconnect();
                // Cleared before the call is queued, so that a mark which comes early is not lost.
                m_flushed = false;
                // A negative result means the call was not queued. The timed wait gives up the
                // lock for up to a second, which lets the loop work through its queue before the
                // next try.
                while (pw_loop_invoke(loop(), mark_flushed, SPA_ID_INVALID, nullptr, 0, false, this) < 0)
                {
                    pw_thread_loop_timed_wait(m_loop, 1);
                }
                // Waiting releases the lock, without which the loop could not get to mark_flushed.
                // The flag is checked again after each wake-up, since a signal alone does not
                // prove that the mark has run.
                while (!m_flushed)
                {
                    pw_thread_loop_wait(m_loop);
                }
                destroy();
                pw_thread_loop_unlock(m_loop);
            }
        };

        // Copies the list into new properties that the caller must hand on or free; both
        // constructors pass them to PipeWire, which takes them over. A key given twice keeps its
        // last value.
        pw_properties *properties_of(const property_list &list)
        {
            auto *props = pw_properties_new(nullptr, nullptr);
            for (const auto &[key, value] : list)
            {
                pw_properties_set(props, key.c_str(), value.c_str());
            }
            return props;
        }

        // Changes props' keys through update, which takes a dict.
        int update_with(const property_list &list, const std::function<int(const spa_dict *)> &update)
        {
            // The items point into the strings of list, and the dict points into items, so the
            // dict is good only during the call to update. c_str() is never null, so no entry asks
            // for its key to be removed.
            std::vector<spa_dict_item> items;
            items.reserve(list.size());
            for (const auto &[key, value] : list)
            {
                items.push_back(SPA_DICT_ITEM_INIT(key.c_str(), value.c_str()));
            }
            const spa_dict dict = SPA_DICT_INIT(items.data(), static_cast<std::uint32_t>(items.size()));
            return update(&dict);
        }
    } // namespace

    struct changing_stream::impl
    {
        // Outlives the stream: the destructor's body runs finish first, and this member is
        // destroyed after it.
        node_loop loop{"changing-stream"};
        pw_stream *stream = nullptr;

        ~impl()
        {
            if (stream != nullptr)
            {
                loop.finish([this] { pw_stream_disconnect(stream); }, [this] { pw_stream_destroy(stream); });
            }
        }
    };

    changing_stream::changing_stream(const property_list &properties) : m_impl(std::make_unique<impl>())
    {
        m_impl->loop.locked(
            [&]
            {
                auto *props = properties_of(properties);
                // Set after the caller's properties, so these two win over the same keys in the
                // list.
                pw_properties_set(props, PW_KEY_MEDIA_TYPE, "Audio");
                pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, "Playback");
                // No handler: the stream only needs to be there, with its ports.
                static const pw_stream_events events = []
                {
                    pw_stream_events none{};
                    none.version = PW_VERSION_STREAM_EVENTS;
                    return none;
                }();
                // The stream takes over props but keeps only a pointer to events, which therefore
                // has to be static.
                m_impl->stream =
                    pw_stream_new_simple(m_impl->loop.loop(), "changing-stream", props, &events, nullptr);
                // Leaves by return so that locked still unlocks. The constructor throws
                // afterwards, and impl's destructor then has no stream to finish.
                if (m_impl->stream == nullptr)
                {
                    return;
                }
                // The format is built inside buffer and params points into it, so buffer must last
                // until the connect call returns.
                std::array<std::uint8_t, 1024> buffer{};
                spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer.data(), buffer.size());
                spa_audio_info_raw info{};
                info.format = SPA_AUDIO_FORMAT_F32;
                info.rate = 48000;
                info.channels = 2;
                info.position[0] = SPA_AUDIO_CHANNEL_FL;
                info.position[1] = SPA_AUDIO_CHANNEL_FR;
                const spa_pod *params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
                pw_stream_connect(m_impl->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                  static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                               PW_STREAM_FLAG_MAP_BUFFERS |
                                                               PW_STREAM_FLAG_RT_PROCESS),
                                  params, 1);
            });
        if (m_impl->stream == nullptr)
        {
            throw std::runtime_error("cannot make a changing stream");
        }
    }

    // Defaulted here because the unique_ptr needs the complete impl to delete it.
    changing_stream::~changing_stream() = default;

    void changing_stream::update(const property_list &properties)
    {
        int result = 0;
        m_impl->loop.locked(
            [&]
            {
                result = update_with(properties, [this](const spa_dict *dict)
                                     { return pw_stream_update_properties(m_impl->stream, dict); });
            });
        // A successful call returns how many properties changed, so 0 is not a failure.
        if (result < 0)
        {
            throw std::runtime_error("pw_stream_update_properties failed");
        }
    }

    struct changing_port_node::impl
    {
        node_loop loop{"changing-port"};
        pw_filter *filter = nullptr;
        void *port = nullptr;

        ~impl()
        {
            // Also covers a constructor that throws because the port is missing: the filter exists
            // by then and is torn down here.
            if (filter != nullptr)
            {
                loop.finish([this] { pw_filter_disconnect(filter); }, [this] { pw_filter_destroy(filter); });
            }
        }
    };

    changing_port_node::changing_port_node(const property_list &properties, const std::string &channel)
        : m_impl(std::make_unique<impl>())
    {
        m_impl->loop.locked(
            [&]
            {
                auto *props = properties_of(properties);
                pw_properties_set(props, PW_KEY_MEDIA_TYPE, "Audio");
                pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, "Playback");
                pw_properties_set(props, PW_KEY_MEDIA_CLASS, "Stream/Output/Audio");
                static const pw_filter_events events = []
                {
                    pw_filter_events none{};
                    none.version = PW_VERSION_FILTER_EVENTS;
                    return none;
                }();
                m_impl->filter =
                    pw_filter_new_simple(m_impl->loop.loop(), "changing-port", props, &events, nullptr);
                if (m_impl->filter == nullptr)
                {
                    return;
                }
                // The filter makes the port's formats from its "format.dsp".
                m_impl->port = pw_filter_add_port(
                    m_impl->filter, PW_DIRECTION_OUTPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                    pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                                      ("output_" + channel).c_str(), PW_KEY_AUDIO_CHANNEL, channel.c_str(),
                                      nullptr),
                    nullptr, 0);
                pw_filter_connect(m_impl->filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0);
            });
        if (m_impl->filter == nullptr || m_impl->port == nullptr)
        {
            throw std::runtime_error("cannot make a filter with a port");
        }
    }

    changing_port_node::~changing_port_node() = default;

    void changing_port_node::update_port(const property_list &properties)
    {
        int result = 0;
        m_impl->loop.locked(
            [&]
            {
                // The port pointer selects the port's properties; null would address the filter's
                // own, which the constructor's check rules out.
                result =
                    update_with(properties, [this](const spa_dict *dict)
                                { return pw_filter_update_properties(m_impl->filter, m_impl->port, dict); });
            });
        if (result < 0)
        {
            throw std::runtime_error("pw_filter_update_properties failed");
        }
    }
} // namespace test_support
