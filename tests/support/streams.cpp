/*
 * Makes sound for tests: tone files written by sox, players and recorders run as child processes,
 * bare PipeWire streams inside this process, and extra null sinks. Tone requests go through one
 * shared cache, so repeating a request hands back the path of the file made earlier. The players
 * and recorders return a child_process, whose destructor ends the program, so the caller keeps the
 * pointer for as long as the sound should last. The in-process streams share one thread loop,
 * whose lock guards both building them and tearing them down. Programs find their server through
 * this process's environment, so a session has to be set up first.
 */
#include "streams.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <pipewire/keys.h>
#include <pipewire/pipewire.h>
#include <pipewire/stream.h>
#include <pipewire/thread-loop.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include "temporary_directory.hpp"

namespace test_support
{
    namespace
    {
        // Both get() overloads build a file name from their parameters and a sox argument string
        // to match, and make() runs sox when that name is new. The name is the cache key, so
        // anything that changes the sound has to be part of it. The endings differ,
        // "440hz-1s-2ch.wav" against "440hz-1s-0.5.wav", which keeps the overloads from taking
        // each other's files.
        class tone_directory
        {
            temporary_directory m_directory{"tones"};
            std::map<std::string, std::string> m_made;

          public:
            std::string get(double hz, double seconds, int channels)
            {
                std::ostringstream name;
                name << hz << "hz-" << seconds << "s-" << channels << "ch.wav";
                std::ostringstream synth;
                // One sine for several channels: sox puts the same tone on each of them, at half
                // of full scale.
                synth << "-c " << channels << " '%s' synth " << seconds << " sine " << hz << " vol 0.5";
                return make(name.str(), synth.str());
            }

            std::string get(const std::vector<double> &hz, double seconds, double amplitude)
            {
                std::ostringstream name;
                std::ostringstream synth;
                // One channel per frequency, in the order given: {440, 880} for 1 s at 0.25
                // becomes "-c 2 '%s' synth 1 sine 440 sine 880 vol 0.25".
                synth << "-c " << hz.size() << " '%s' synth " << seconds;
                for (double f : hz)
                {
                    name << f << "hz-";
                    synth << " sine " << f;
                }
                name << seconds << "s-" << amplitude << ".wav";
                synth << " vol " << amplitude;
                return make(name.str(), synth.str());
            }

          private:
            // Makes the file once with sox; "%s" in the arguments stands for its path.
            std::string make(const std::string &file, std::string arguments)
            {
                const std::string path = m_directory.path() + "/" + file;
                // The entry goes in before the file exists; fresh tells whether this call has to
                // make it.
                auto [it, fresh] = m_made.emplace(path, path);
                if (fresh)
                {
                    // The arguments must contain "%s". The path takes its place between the single
                    // quotes, after the channel option, which therefore applies to the output
                    // file.
                    arguments.replace(arguments.find("%s"), 2, path);
                    if (run("sox -q -n -r 48000 -b 16 " + arguments).status != 0)
                    {
                        // Without this the next request for the same tone would get the path of a
                        // file that sox did not make.
                        m_made.erase(it);
                        throw std::runtime_error("sox could not make " + path);
                    }
                }
                return it->second;
            }
        };

        tone_directory &tones()
        {
            // Made on first use and kept until the program exits, so tests in one executable share
            // the files.
            static tone_directory directory;
            return directory;
        }
    } // namespace

    std::string tone_file(double hz, double seconds, int channels)
    {
        return tones().get(hz, seconds, channels);
    }

    std::string tones_file(const std::vector<double> &hz, double seconds, double amplitude)
    {
        return tones().get(hz, seconds, amplitude);
    }

    std::unique_ptr<child_process> pulse_play(const std::string &client_name, const std::string &file,
                                              const std::string &sink, const std::string &channel_map)
    {
        std::vector<std::string> argv{"paplay", "--client-name=" + client_name};
        if (!sink.empty())
        {
            // With no sink named the option is left out, and the choice of sink is not made here.
            argv.push_back("--device=" + sink);
        }
        if (!channel_map.empty())
        {
            argv.push_back("--channel-map=" + channel_map);
        }
        argv.push_back(file);
        return std::make_unique<child_process>(argv);
    }

    std::unique_ptr<child_process> pulse_play_with(const std::string &client_name, const std::string &file,
                                                   const std::vector<std::string> &options)
    {
        std::vector<std::string> argv{"paplay", "--client-name=" + client_name};
        // The options go before the file, as paplay takes them, and are passed on unchanged.
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(file);
        return std::make_unique<child_process>(argv);
    }

    std::unique_ptr<child_process> pulse_record(const std::string &client_name, const std::string &source,
                                                const std::string &path)
    {
        // Records to a WAV file at path, as 16-bit stereo at 48 kHz whatever format the source
        // has.
        return std::make_unique<child_process>(std::vector<std::string>{
            "parec", "--client-name=" + client_name, "--device=" + source, "--file-format=wav",
            "--format=s16le", "--rate=48000", "--channels=2", path});
    }

    struct playback_streams::impl
    {
        pw_thread_loop *loop = nullptr;
        std::vector<pw_stream *> streams;
        // Written by the loop thread and read by the destructor, both with the loop's lock held,
        // so it needs no atomic.
        bool flushed = false;

        ~impl()
        {
            // The constructor can throw before there is a loop; m_impl is destroyed then too, with
            // nothing to undo.
            if (loop == nullptr)
            {
                return;
            }
            // A stream's data thread can leave calls for a stream queued on this loop (its
            // process, unless it runs in that thread), and destroying the stream does not
            // cancel them: they would run on freed memory once the loop turns again. So
            // first stop every stream's node, then let the loop run what is queued, then
            // free the streams.
            pw_thread_loop_lock(loop);
            for (auto *stream : streams)
            {
                pw_stream_disconnect(stream);
            }
            // Queued after all that is waiting; the loop thread runs it with the lock held.
            // While the lock was held the queue may have filled up: then let the loop work
            // it off and ask again.
            flushed = false;
            while (pw_loop_invoke(pw_thread_loop_get_loop(loop), mark_flushed, SPA_ID_INVALID, nullptr, 0,
                                  false, this) < 0)
            {
                pw_thread_loop_timed_wait(loop, 1);
            }
            // Waiting releases the lock, which lets the loop thread reach mark_flushed. The flag
            // is checked again after each wake-up, as something else may have signalled the loop.
            while (!flushed)
            {
                pw_thread_loop_wait(loop);
            }
            for (auto *stream : streams)
            {
                pw_stream_destroy(stream);
            }
            // Stopping joins the loop thread, which needs the lock to finish, so the lock has to
            // be given up first.
            pw_thread_loop_unlock(loop);
            pw_thread_loop_stop(loop);
            pw_thread_loop_destroy(loop);
        }

        static int mark_flushed(spa_loop * /*loop*/, bool /*async*/, std::uint32_t /*seq*/,
                                const void * /*data*/, std::size_t /*size*/, void *user_data)
        {
            auto *self = static_cast<impl *>(user_data);
            self->flushed = true;
            pw_thread_loop_signal(self->loop, false);
            return 0;
        }
    };

    playback_streams::playback_streams(const std::vector<std::string> &names, int channels,
                                       const std::string &sink)
        : m_impl(std::make_unique<impl>())
    {
        // Checked before info.position is filled below, as that array has SPA_AUDIO_MAX_CHANNELS
        // entries.
        if (channels < 1 || channels > static_cast<int>(SPA_AUDIO_MAX_CHANNELS))
        {
            throw std::invalid_argument("a stream has 1 to 64 channels");
        }
        pw_init(nullptr, nullptr);
        m_impl->loop = pw_thread_loop_new("playback-streams", nullptr);
        if (m_impl->loop == nullptr)
        {
            throw std::runtime_error("cannot make a loop for the playback streams");
        }
        if (const int error = pw_thread_loop_start(m_impl->loop); error != 0)
        {
            // PipeWire returns errors as negative errno values, hence the sign change for
            // strerror().
            throw std::runtime_error("cannot start a loop for the playback streams: " +
                                     std::string(std::strerror(-error)));
        }
        // The loop thread is already running, so the streams are made and connected under its
        // lock.
        pw_thread_loop_lock(m_impl->loop);
        for (const auto &name : names)
        {
            auto *props =
                pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                  PW_KEY_NODE_NAME, name.c_str(), PW_KEY_APP_NAME, "Burst", nullptr);
            if (!sink.empty())
            {
                pw_properties_set(props, PW_KEY_TARGET_OBJECT, sink.c_str());
            }
            // No handler: the streams only need to exist.
            static const pw_stream_events events = []
            {
                pw_stream_events none{};
                none.version = PW_VERSION_STREAM_EVENTS;
                return none;
            }();
            // The stream takes ownership of props, even when it cannot be made. It keeps a pointer
            // to events, which is why that is static.
            auto *stream = pw_stream_new_simple(pw_thread_loop_get_loop(m_impl->loop), name.c_str(), props,
                                                &events, nullptr);
            if (stream == nullptr)
            {
                // A name whose stream cannot be made is passed over without an error, so there can
                // be fewer streams than names.
                continue;
            }
            // Recorded before it is connected, so the destructor frees it however the connection
            // turns out.
            m_impl->streams.push_back(stream);
            // The format built below lives in this buffer, which must stay in place until
            // pw_stream_connect() returns.
            std::array<std::uint8_t, 2048> buffer{};
            spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer.data(), buffer.size());
            spa_audio_info_raw info{};
            info.format = SPA_AUDIO_FORMAT_F32;
            info.rate = 48000;
            info.channels = static_cast<std::uint32_t>(channels);
            for (int i = 0; i < channels; i++)
            {
                const std::uint32_t stereo = i == 0 ? SPA_AUDIO_CHANNEL_FL : SPA_AUDIO_CHANNEL_FR;
                // Two channels become front left and front right. Any other count gets numbered
                // positions: one channel is AUX0, four are AUX0 to AUX3.
                info.position[i] =
                    channels == 2 ? stereo : SPA_AUDIO_CHANNEL_AUX0 + static_cast<std::uint32_t>(i);
            }
            const spa_pod *params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
            // Process in the data thread: with no handler it does nothing there, where
            // otherwise each cycle of each stream would be queued on the loop.
            pw_stream_connect(stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                              static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                           PW_STREAM_FLAG_MAP_BUFFERS |
                                                           PW_STREAM_FLAG_RT_PROCESS),
                              params, 1);
        }
        pw_thread_loop_unlock(m_impl->loop);
    }

    // Defined here, where impl is a complete type, because unique_ptr needs that to delete it.
    playback_streams::~playback_streams() = default;

    null_sink::null_sink(const std::string &name, int channels, const std::string &channel_map)
    {
        // The sink belongs to the sound server and outlives this pactl call, so it stays until the
        // module is unloaded. The arguments become part of a shell command line and must be plain
        // words.
        auto loaded = run("pactl load-module module-null-sink sink_name=" + name +
                          " channels=" + std::to_string(channels) + " channel_map=" + channel_map);
        if (loaded.status != 0)
        {
            throw std::runtime_error("pactl could not make the null sink " + name);
        }
        // pactl prints the index of the new module; "42\n" is kept as "42", which the destructor
        // needs to unload this very module.
        m_module = loaded.out.substr(0, loaded.out.find('\n'));
    }

    null_sink::~null_sink()
    {
        // The status is dropped, since a destructor has no way to report that the unload failed.
        static_cast<void>(run("pactl unload-module " + m_module));
    }

    std::unique_ptr<child_process> play(const std::string &node_name, const std::string &application_name,
                                        const std::string &file, const std::string &more_properties)
    {
        // The names are put in quotes here, while more_properties is inserted as it stands and so
        // has to be written as key = value entries. The whole object is one argument, so spaces in
        // it do not split it.
        const std::string properties = "{ node.name = \"" + node_name + "\" application.name = \"" +
                                       application_name + "\" " + more_properties + " }";
        return std::make_unique<child_process>(
            std::vector<std::string>{"pw-play", "--properties", properties, file});
    }
} // namespace test_support
