#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tolvane/spa/dict.hpp>

// Whether the properties are those of an application's audio playback stream: its
// "media.class" is "Stream/Output/Audio", exactly.
bool isPlaybackStream(pipewire::spa::dict_view props);

// The display name of a playback stream from its properties: "application.name", else
// "application.process.binary", else "node.name". Anything that is not an application's
// audio playback stream yields an empty name. The reference points into props or to a
// process-wide empty string.
const std::string &getTarget(const pipewire::spa::dict &props);
// The same, read in place: the name views the dictionary's memory, or is empty.
std::string_view getTarget(pipewire::spa::dict_view props);

// The names a playback stream goes by, from its properties: its node.name, its listed name
// (what getTarget gives), its application.process.binary and its media.name (a browser tab's or a
// song's title). Both modes read a stream's names through this one function.
struct stream_names
{
    std::string node;
    std::string listed;
    std::string binary;
    std::string media;
};

// The names of an application's audio playback stream; nothing for any other node.
std::optional<stream_names> streamNames(const pipewire::spa::dict &props);
// The same from a dictionary read in place (an announcement's); only the names are copied.
std::optional<stream_names> streamNames(pipewire::spa::dict_view props);

// Whether the target names the stream: it is contained (case-sensitively) in its node.name, its
// listed name (raw, or escaped as the listing writes it), its binary or its media.name. The
// empty target names every stream.
bool namesStream(const stream_names &names, const std::string &target);

// Prints the display name of every playback stream once and returns.
void listTargets();

// Creates the virtual microphone and links to it, forever, every audio output port of every
// application's playback stream that target names (namesStream), each port to the side or
// sides a stereo downmix puts its channel on; of a stream whose format says which channels it
// plays, only the ports of those channels. When none plays at first, says so
// on standard error and waits for one.
// Exits the process with a failure status when a node of the microphone's name exists
// already (nothing is created then), the daemon refuses the microphone, another client removes
// it, or the connection to the daemon breaks.
[[noreturn]] void start(std::string target);
