#pragma once

#include <memory>
#include <string>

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
} // namespace test_support
