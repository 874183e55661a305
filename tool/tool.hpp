#pragma once

#include <string>

#include <tolvane/spa/dict.hpp>

// The display name of a playback stream from its properties: "application.name", else
// "application.process.binary", else "node.name". Anything that is not an application's
// audio playback stream yields an empty name. The reference points into props or to a
// process-wide empty string.
const std::string &getTarget(const pipewire::spa::dict &props);

// Prints the display name of every playback stream once and returns.
void listTargets();

// Creates the virtual microphone and links to it, forever, every audio output port of every
// application's playback stream whose "node.name" or listed name contains target, each port
// to the side or sides a stereo downmix puts its channel on. When none plays at first, says so
// on standard error and waits for one.
// Exits the process with a failure status when a node of the microphone's name exists
// already (nothing is created then), the daemon refuses the microphone, another client removes
// it, or the connection to the daemon breaks.
[[noreturn]] void start(std::string target);
