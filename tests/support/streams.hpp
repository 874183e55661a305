#pragma once

#include <memory>
#include <string>
#include <vector>

#include "session.hpp"

namespace test_support
{
    // A sine tone as a 16-bit 48 kHz WAV made by sox at half of full scale; files are made
    // once per process in a private directory that is removed at exit.
    std::string tone_file(double hz, double seconds, int channels = 2);

    // Plays a file with pw-play as a stream with the given node.name and application.name
    // (and any further properties, written as "key = value ..."); the session manager routes
    // it to the default sink like any application.
    std::unique_ptr<child_process> play(const std::string &node_name, const std::string &application_name,
                                        const std::string &file, const std::string &more_properties = {});

    // A WAV file with one sine per channel, in the order given, each at amplitude; made once
    // per process like tone_file.
    std::string tones_file(const std::vector<double> &hz, double seconds, double amplitude);

    // Plays a file with paplay, a pulse client, as the client name given; to the sink named,
    // or the default sink when it is empty, and with the channel map given, if any.
    std::unique_ptr<child_process> pulse_play(const std::string &client_name, const std::string &file,
                                              const std::string &sink = {},
                                              const std::string &channel_map = {});

    // paplay as pulse_play does, to the default sink, with further options of paplay's
    // ("--stream-name=<media.name>", "--property=<key>=<value>") before the file.
    std::unique_ptr<child_process> pulse_play_with(const std::string &client_name, const std::string &file,
                                                   const std::vector<std::string> &options);

    // Records a source with parec, a pulse client, as the client name given: 48 kHz, two
    // 16-bit channels, into a WAV file at path. Stop it with SIGINT to finish the file.
    std::unique_ptr<child_process> pulse_record(const std::string &client_name, const std::string &source,
                                                const std::string &path);

    // Playback streams of this process, one per name, made in one go and removed when this
    // goes; the session manager routes them like any application's. They play silence: they
    // are there to be announced, in a burst, with their nodes and ports. Stereo (FL, FR) by
    // default; with more channels, or one, they are AUX0, AUX1 ... (at most 64).
    class playback_streams
    {
        struct impl;
        std::unique_ptr<impl> m_impl;

      public:
        // To the sink of that node.name, when one is given, else to the default sink.
        explicit playback_streams(const std::vector<std::string> &names, int channels = 2,
                                  const std::string &sink = {});
        ~playback_streams();
        playback_streams(const playback_streams &) = delete;
        playback_streams &operator=(const playback_streams &) = delete;
    };

    // A sink made with the pulse server's module-null-sink for as long as this lives; the
    // channel map is in pulse's words ("mono", "front-left,front-right,...").
    class null_sink
    {
        std::string m_module;

      public:
        null_sink(const std::string &name, int channels, const std::string &channel_map);
        ~null_sink();
        null_sink(const null_sink &) = delete;
        null_sink &operator=(const null_sink &) = delete;
    };
} // namespace test_support
