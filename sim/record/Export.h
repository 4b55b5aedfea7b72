// robot-record export: a recording's JSON lines as an MCAP file. The JSON lines stay the file
// robot-record writes as it goes (each line is on disk once written, whatever kills it); an
// MCAP file is only whole once its summary is written, so it is made from them afterwards.
#pragma once

#include <stdexcept>
#include <string>

namespace record {

// The decoded channels: JSON with Foxglove's schemas, or ROS 2 messages (CDR, ros2msg schemas).
// The raw bytes and the events are in both.
enum class Profile { Foxglove, Ros2 };

// Writes `out` from the recording `in`, or throws robotsim::RecordingError ("FILE:LINE: what")
// or std::runtime_error, leaving no `out` behind (it is written beside it and renamed).
void exportMcap(const std::string& in, const std::string& out, Profile profile = Profile::Foxglove);

}  // namespace record
