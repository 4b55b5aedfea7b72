// robot-record's recording file: JSON lines, a header line first, then one line per packet,
// raw chunk or event, each with its time since the start. Written by robot-record, read by
// robot-sim --replay. The format is described in sim/README.md ("Recording files").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "arproto/FrameDecoder.h"
#include "arproto/Packet.h"
#include "robotsim/EventLog.h"
#include "robotsim/OutputFile.h"

namespace robotsim {

inline constexpr const char* kRecordingFormat = "robot-record";
inline constexpr int kRecordingVersion = 1;
// Raw bytes are written at most this many to a line, so that every line stays short.
inline constexpr std::size_t kRawChunkMax = 256;
// The reader refuses longer lines: a 255-byte frame in hex is under 800 bytes.
inline constexpr std::size_t kRecordingLineMax = 4096;

enum class Direction { ClientToRobot, RobotToClient };
const char* directionName(Direction d);  // "c2r", "r2c"

// Bytes of one direction as recorded: a whole frame with a good checksum, or bytes that are
// not one (noise, bad checksums, a frame cut off at the end).
struct Piece {
  proto::Bytes bytes;
  bool packet = false;
};

// Splits a copy of one direction's byte stream into pieces without losing or reordering a
// byte: the concatenated pieces are exactly the bytes fed. Raw bytes come out as soon as
// they can no longer start a frame, so they carry a time close to their arrival.
class StreamSplitter {
 public:
  void feed(std::span<const std::uint8_t> bytes, std::vector<Piece>& out);
  // The bytes still held (the start of a frame that never completed), as raw pieces.
  void finish(std::vector<Piece>& out);

 private:
  void emitRaw(std::size_t n, std::vector<Piece>& out);

  proto::FrameDecoder decoder_{proto::kMaxCount};
  proto::Bytes pending_;  // fed, not yet given out; the decoder's held bytes are its tail
  std::vector<proto::Bytes> good_;
};

// "FA FB 03" and back. fromHexText throws std::invalid_argument on anything but pairs of hex
// digits separated by single spaces.
std::string hexText(std::span<const std::uint8_t> bytes);
proto::Bytes fromHexText(const std::string& text);

// Writes a recording, one write() per line, so that a line is in the file once the call
// returns, whatever later kills the process.
class RecordingWriter {
 public:
  // Opened as openOutput does for `option` (never through a symlink, never one of `inputs`);
  // throws OutputRefused, or std::runtime_error when the file cannot be created or the header
  // written.
  RecordingWriter(const std::string& path, TimePoint start, const Record& header,
                  const std::string& option = "--out", const std::vector<InputFile>& inputs = {});
  ~RecordingWriter();
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;

  // Throw LogWriteError when the line cannot be written whole (the file is then cut back to
  // its last whole line), RecordingFull past the limit.
  void piece(TimePoint when, Direction dir, const Piece& p);
  void event(TimePoint when, const Record& fields);

  // The file grows to at most `bytes` (0: no limit): the line that would pass it is replaced
  // by a "limit" event, and RecordingFull is thrown. At least 4096.
  void setLimit(std::uint64_t bytes) { limit_ = bytes; }

 private:
  void line(const std::string& text, TimePoint when);
  void write(const std::string& whole);
  double seconds(TimePoint when) const;

  int fd_ = -1;
  std::size_t whole_ = 0;  // bytes of the whole lines written
  std::uint64_t limit_ = 0;
  bool ended_ = false;  // full, or a write failed: nothing more is written
  std::string path_;
  TimePoint start_;
};

// The recording reached its size limit; the run ends as for a full disk.
class RecordingFull : public LogWriteError {
 public:
  using LogWriteError::LogWriteError;
};

// A recording file that cannot be replayed: what() is "FILE:LINE: what is wrong".
class RecordingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RecordedLine {
  std::size_t line = 0;  // in the file, from 1
  double t = 0;          // seconds since the recording started
  bool isEvent = false;
  std::string event;   // isEvent: its name
  std::string reason;  // isEvent: its "reason", if a string
  Direction dir = Direction::ClientToRobot;
  bool packet = false;  // a whole frame (kind "packet"); otherwise raw bytes
  proto::Bytes bytes;
};

struct Recording {
  std::string path;
  std::string upstream;             // the header's, if a string
  std::vector<RecordedLine> lines;  // after the header, in file order (times never decrease)
  // "FILE:LINE: ..." when the last line was cut off (no newline, and it does not read) and
  // left out; empty otherwise.
  std::string warning;
};

// "2026-12-18T22:59:06.125367Z" (a header's start) as nanoseconds of the Unix epoch.
std::optional<std::uint64_t> parseUtc(const std::string& text);

// Reads and checks a whole recording: JSON lines, or an MCAP file of robot-record export (its
// raw channels and events read back as the lines they came from). Throws RecordingError for a file
// that cannot be read, is not a recording of a known version, or has a line that is not JSON, has
// no valid time, goes back in time, has bad hex, a "packet" that is not one frame, or is too long.
// A last line without its newline that fails these checks is left out with `warning` instead.
Recording loadRecording(const std::string& path);

}  // namespace robotsim
