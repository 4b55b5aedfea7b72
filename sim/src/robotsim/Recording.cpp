/*
 * Turns byte streams and events into a file of JSON lines and reads such a file back. On the way
 * out, StreamSplitter cuts one direction's bytes into frames and raw chunks, and RecordingWriter
 * stamps them with a time and writes one line per piece; after its limit or a failed write it
 * refuses further lines. On the way in, loadRecording takes JSON lines as they are and has
 * jsonLinesOfMcap turn an MCAP file into the same text, so that parseLine checks both alike.
 */
#include "robotsim/Recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>

namespace robotsim {

const char* directionName(Direction d) { return d == Direction::ClientToRobot ? "c2r" : "r2c"; }

// Moves the first n bytes of pending_ out as raw pieces; n must not exceed its size. With
// kRawChunkMax at 256, 600 bytes become pieces of 256, 256 and 88, and 0 bytes give no piece.
void StreamSplitter::emitRaw(std::size_t n, std::vector<Piece>& out) {
  for (std::size_t at = 0; at < n; at += kRawChunkMax) {
    const std::size_t len = std::min(kRawChunkMax, n - at);
    const auto from = pending_.begin() + static_cast<std::ptrdiff_t>(at);
    out.push_back({proto::Bytes(from, from + static_cast<std::ptrdiff_t>(len)), false});
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
}

// The decoder yields only the bodies of good frames, so pending_ keeps a second copy of the stream
// from which the noise between them can be recovered.
void StreamSplitter::feed(std::span<const std::uint8_t> bytes, std::vector<Piece>& out) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  decoder_.feed(bytes, good_);
  // Frames come out in stream order, each at the first place in pending_ that holds its
  // bytes: the decoder tried every earlier header there and found no good frame.
  for (const proto::Bytes& body : good_) {
    // Framed again to get the exact bytes to look for: the body alone could also match inside
    // noise.
    const proto::Bytes frame = proto::frame(body);
    const auto at = std::search(pending_.begin(), pending_.end(), frame.begin(), frame.end());
    if (at == pending_.end()) continue;  // cannot happen; its bytes then go out as raw
    // The noise goes out before the frame to keep stream order. It also leaves the frame at the
    // front of pending_, which the erase below relies on.
    emitRaw(static_cast<std::size_t>(at - pending_.begin()), out);
    out.push_back({frame, true});
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(frame.size()));
  }
  good_.clear();
  // Bytes before those the decoder holds can no longer be part of a frame.
  const std::size_t held = std::min(pending_.size(), decoder_.pending());
  // With 10 bytes pending and 3 held by the decoder, 7 go out now and 3 wait for the next feed.
  // The min above keeps this subtraction from wrapping.
  emitRaw(pending_.size() - held, out);
}

// For the end of a stream. The decoder is reset as well, since the bytes it held are the tail just
// given out.
void StreamSplitter::finish(std::vector<Piece>& out) {
  emitRaw(pending_.size(), out);
  decoder_.reset();
}

std::string hexText(std::span<const std::uint8_t> bytes) {
  static const char* const kDigits = "0123456789ABCDEF";
  std::string s;
  s.reserve(bytes.size() * 3);
  for (const std::uint8_t b : bytes) {
    if (!s.empty()) s += ' ';
    s += kDigits[b >> 4];
    s += kDigits[b & 0xF];
  }
  return s;
}

// Walks in steps of three: two digits and the space after them. Columns in the errors count from
// 1, so "FAFB" fails at column 3, where the space should be. Empty text is refused too.
proto::Bytes fromHexText(const std::string& text) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  proto::Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    if (i + 1 >= text.size()) throw std::invalid_argument("odd hex digit at the end");
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0)
      throw std::invalid_argument("not a hex byte at column " + std::to_string(i + 1));
    if (i + 2 < text.size() && text[i + 2] != ' ') {
      throw std::invalid_argument("bytes not separated by one space at column " +
                                  std::to_string(i + 3));
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  if (out.empty()) throw std::invalid_argument("no bytes");
  return out;
}

RecordingWriter::RecordingWriter(const std::string& path, TimePoint start, const Record& header,
                                 const std::string& option, const std::vector<InputFile>& inputs)
    : fd_(openOutput(option, path, inputs)), path_(path), start_(start) {
  // The destructor does not run when a constructor throws, so the descriptor is closed here. The
  // header goes straight to write, which means the size limit does not apply to it.
  try {
    write(header.dump(-1, ' ', false, Record::error_handler_t::replace) + "\n");
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

RecordingWriter::~RecordingWriter() { ::close(fd_); }

double RecordingWriter::seconds(TimePoint when) const {
  // Whole microseconds: the clock's nanoseconds are noise at this scale and only widen lines.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(when - start_).count();
  // 1234567890 ns after the start is cut to 1234567 microseconds and written as 1.234567.
  return static_cast<double>(us) / 1e6;
}

// Adds the newline and keeps the limit. With a limit of 4096, a text of 100 bytes still fits while
// whole_ is at most 3867, because 101 bytes for the line and 128 for the limit event must follow.
void RecordingWriter::line(const std::string& text, TimePoint when) {
  // Room kept for the limit event itself.
  constexpr std::size_t kEndRoom = 128;
  if (ended_) throw LogWriteError("the recording " + path_ + " has ended");
  if (limit_ > 0 && whole_ + text.size() + 1 + kEndRoom > limit_) {
    Record r;
    r["t"] = seconds(when);
    r["event"] = "limit";
    r["bytes"] = limit_;
    write(r.dump() + "\n");
    // Set after the write, which must still get the limit event out; if that write fails, write
    // sets ended_ itself and its LogWriteError leaves instead of RecordingFull.
    ended_ = true;
    throw RecordingFull("the recording " + path_ + " reached its limit of " +
                        std::to_string(limit_) + " bytes (--max-bytes)");
  }
  write(text + "\n");
}

// Loops because the kernel may take only part of the text. whole_ grows only after the last byte,
// so on a failure it is still the offset where the last whole line ends.
void RecordingWriter::write(const std::string& whole) {
  std::size_t done = 0;
  while (done < whole.size()) {
    const ssize_t n = ::write(fd_, whole.data() + done, whole.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept now because the calls below change errno. A write of 0 bytes sets no errno and is
      // reported as a short write.
      const int err = n < 0 ? errno : 0;
      // A full disk leaves half a line: the file is cut back to its last whole line, so
      // that it still replays. A pipe or a device keeps what it took.
      ended_ = true;
      std::string cut;
      struct stat st {};
      // With done at 0 nothing of this line reached the file, so there is nothing to cut.
      if (done > 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
        cut = ::ftruncate(fd_, static_cast<off_t>(whole_)) == 0 &&
                      ::lseek(fd_, static_cast<off_t>(whole_), SEEK_SET) >= 0
                  ? "; cut back to its last whole line"
                  : std::string("; cannot cut back its half-written line: ") + std::strerror(errno);
      }
      // A recording with lines missing would pass for a complete one.
      throw LogWriteError("cannot write the recording " + path_ + ": " +
                          (err != 0 ? std::strerror(err) : "short write") + cut);
    }
    done += static_cast<std::size_t>(n);
  }
  whole_ += whole.size();
}

void RecordingWriter::piece(TimePoint when, Direction dir, const Piece& p) {
  Record r;
  r["t"] = seconds(when);
  r["dir"] = directionName(dir);
  r["kind"] = p.packet ? "packet" : "raw";
  r["hex"] = hexText(p.bytes);
  line(r.dump(), when);
}

// The fields are copied after the time, so one named "t" would replace it. Text that is not valid
// UTF-8 is written with replacement characters, where a plain dump would throw.
void RecordingWriter::event(TimePoint when, const Record& fields) {
  Record r;
  r["t"] = seconds(when);
  for (const auto& [key, value] : fields.items()) r[key] = value;
  line(r.dump(-1, ' ', false, Record::error_handler_t::replace), when);
}

namespace {

// Thrown past parseLine when the line that fails is the cut-off last one.
struct CutOffLine {};

// One line of the file, refusing to hold more than kRecordingLineMax bytes of it; `ended`
// says whether it ended with a newline.
bool readLine(std::istream& in, std::string& text, bool& tooLong, bool& ended) {
  // Returns false only when there was nothing left to read, so an empty line still counts as a
  // line. A too long line is left half read: the caller has to stop there, as the next call would
  // start in its middle.
  text.clear();
  tooLong = false;
  ended = false;
  char c;
  bool any = false;
  while (in.get(c)) {
    any = true;
    if (c == '\n') {
      ended = true;
      return true;
    }
    if (text.size() >= kRecordingLineMax) {
      tooLong = true;
      return true;
    }
    text += c;
  }
  return any;
}

// Relies on fail never returning: the statements after a check use the value it has just checked.
// `previous` is the time of the line before, and an equal time is accepted.
RecordedLine parseLine(const Record& j, std::size_t number, double previous,
                       const std::function<void(const std::string&)>& fail) {
  RecordedLine r;
  r.line = number;
  if (!j.is_object()) fail("not a JSON object");
  if (!j.contains("t") || !j["t"].is_number()) fail("no time \"t\"");
  r.t = j["t"].get<double>();
  // Past 10^9 s (30 years) the microseconds of a schedule would overflow.
  if (!std::isfinite(r.t) || r.t < 0 || r.t > 1e9) {
    fail("time " + j["t"].dump() + " is not a time");
  }
  if (r.t < previous) {
    fail("time goes backwards (" + j["t"].dump() + " after " + Record(previous).dump() + ")");
  }
  // An "event" decides the kind of line: "dir" and "hex" are then not looked at, and a "reason"
  // that is not a string is ignored.
  if (j.contains("event")) {
    if (!j["event"].is_string()) fail("\"event\" is not a string");
    r.isEvent = true;
    r.event = j["event"].get<std::string>();
    if (j.contains("reason") && j["reason"].is_string()) r.reason = j["reason"].get<std::string>();
    return r;
  }
  if (!j.contains("dir") || !j["dir"].is_string()) fail("neither \"event\" nor \"dir\"");
  const std::string dir = j["dir"].get<std::string>();
  if (dir == "c2r") {
    r.dir = Direction::ClientToRobot;
  } else if (dir == "r2c") {
    r.dir = Direction::RobotToClient;
  } else {
    fail("\"dir\" is \"" + dir + "\", not \"c2r\" or \"r2c\"");
  }
  if (!j.contains("hex") || !j["hex"].is_string()) fail("no \"hex\" bytes");
  // Passed on through fail, which adds the file and line number to the message.
  try {
    r.bytes = fromHexText(j["hex"].get<std::string>());
  } catch (const std::invalid_argument& e) {
    fail(std::string("bad \"hex\": ") + e.what());
  }
  if (j.contains("kind") && !j["kind"].is_string()) fail("\"kind\" is not a string");
  const std::string kind = j.contains("kind") ? j["kind"].get<std::string>() : "raw";
  if (kind == "packet") {
    std::vector<proto::Bytes> good;
    proto::FrameDecoder decoder(proto::kMaxCount);
    decoder.feed(r.bytes, good);
    // The length test catches noise around the frame that the decoder skipped: a body of 6 bytes
    // needs 11 in all, so with two stray bytes in front there are 13 and the line is refused.
    if (good.size() != 1 || decoder.pending() != 0 || good[0].size() + 5 != r.bytes.size()) {
      fail("\"packet\" is not one frame with a good checksum");
    }
    r.packet = true;
  } else if (kind != "raw") {
    fail("\"kind\" is \"" + kind + "\", not \"packet\" or \"raw\"");
  }
  return r;
}

}  // namespace

std::optional<std::uint64_t> parseUtc(const std::string& text) {
  std::tm tm{};
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  std::uint64_t frac = 0;
  int digits = 0;
  if (*rest == '.') {
    // Stops after nine digits; a tenth is then found where the Z must be, and the text is refused.
    for (++rest; *rest >= '0' && *rest <= '9' && digits < 9; ++rest, ++digits) {
      frac = frac * 10 + static_cast<std::uint64_t>(*rest - '0');
    }
  }
  if (rest[0] != 'Z' || rest[1] != '\0') return std::nullopt;
  // Scales the fraction to nanoseconds: .125367 is read as 125367 with 6 digits, and three more
  // steps make it 125367000.
  for (; digits < 9; ++digits) frac *= 10;
  // timegm takes the fields as UTC, where mktime would apply the local time zone.
  const std::time_t secs = timegm(&tm);
  if (secs < 0) return std::nullopt;
  return static_cast<std::uint64_t>(secs) * 1'000'000'000U + frac;
}

namespace {

// The first byte, 0x89, cannot begin JSON text, so loadRecording tells the two formats apart by it
// alone.
constexpr std::string_view kMcapMagic{"\x89MCAP0\r\n", 8};

// Little-endian fields of an MCAP record; `ok` turns false past the end.
struct McapCursor {
  // A view into the caller's data, which must outlive the cursor. A failed read empties it, so
  // later reads yield zeros or empty text and loops over it end; ok then stays false, and one
  // check after several reads is enough.
  std::string_view rest;
  bool ok = true;
  std::uint64_t number(std::size_t n) {
    if (rest.size() < n) {
      ok = false;
      rest = {};
      return 0;
    }
    // The lowest byte comes first: 01 02 reads as 0x0201, which is 513. n is at most 8.
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
      v |= std::uint64_t{static_cast<unsigned char>(rest[i])} << (8 * i);
    rest.remove_prefix(n);
    return v;
  }
  std::string_view bytes(std::uint64_t n) {
    if (rest.size() < n) {
      ok = false;
      rest = {};
      return {};
    }
    const std::string_view out = rest.substr(0, n);
    rest.remove_prefix(n);
    return out;
  }
  std::string_view string() { return bytes(number(4)); }
  // The prefix is a length in bytes, not a count of entries. A cursor of its own keeps a bad entry
  // from reading past the map, and its failure is handed to the outer cursor at the end.
  std::map<std::string, std::string> map() {
    McapCursor m{bytes(number(4))};
    std::map<std::string, std::string> out;
    while (m.ok && !m.rest.empty()) {
      // Read in a statement of its own: in a single assignment the right side, the value, would be
      // read first.
      const std::string key(m.string());
      out[key] = std::string(m.string());
    }
    ok = ok && m.ok;
    return out;
  }
};

// The JSON lines of a recording that robot-record export wrote as MCAP: its raw channels and
// events back into lines, in the order of their sequence numbers (the lines they came from).
std::string jsonLinesOfMcap(const std::string& path, const std::string& file) {
  const auto bad = [&path](const std::string& what) {
    return RecordingError(path + ": not a robot-record MCAP file: " + what);
  };
  struct Channel {
    std::string topic, kind;
  };
  std::map<std::uint64_t, Channel> channels;
  std::map<std::string, std::string> header;
  struct Line {
    std::uint64_t time;
    std::string json;  // without "t"
    bool event;
    // Stays valid while more channels are added, since std::map does not move its elements.
    const Channel* channel;
  };
  std::multimap<std::uint64_t, Line> lines;  // by sequence
  bool end = false;
  // A std::function so that it can call itself for the records inside a chunk; channels, lines and
  // end are shared between the levels.
  const std::function<void(std::string_view)> records = [&](std::string_view data) {
    McapCursor c{data};
    while (c.ok && !c.rest.empty() && !end) {
      const auto op = c.number(1);
      // Limits r to this record, while c already stands at the next one. Unknown records and
      // unread fields are skipped that way.
      McapCursor r{c.bytes(c.number(8))};
      if (!c.ok) throw bad("a record runs past the end");
      if (op == 0x04) {
        const auto id = r.number(2);
        r.number(2);
        Channel ch{std::string(r.string()), {}};
        r.string();
        const auto meta = r.map();
        if (const auto k = meta.find("kind"); k != meta.end()) ch.kind = k->second;
        channels[id] = ch;
      } else if (op == 0x05) {
        const auto id = r.number(2);
        const auto sequence = r.number(4);
        const auto time = r.number(8);
        r.number(8);
        const auto it = channels.find(id);
        // Checked before the lookup result, since a cut-off record would otherwise be blamed on a
        // missing channel.
        if (!r.ok) throw bad("a message record is cut short");
        if (it == channels.end())
          throw bad("a message of channel " + std::to_string(id) + " before the channel");
        const Channel& ch = it->second;
        if (ch.topic == "/recording/events") {
          lines.insert({sequence, {time, std::string(r.rest), true, &ch}});
        } else if (ch.topic == "/raw/c2r" || ch.topic == "/raw/r2c") {
          lines.insert({sequence, {time, std::string(r.rest), false, &ch}});
        }
      } else if (op == 0x06) {
        for (int i = 0; i < 3; ++i) r.number(8);
        r.number(4);
        if (!r.string().empty()) throw bad("compressed chunks are not read here");
        records(r.bytes(r.number(8)));
      } else if (op == 0x0C) {
        if (r.string() == "recording") header = r.map();
      } else if (op == 0x0F) {
        end = true;
      }
      if (!r.ok) throw bad("a record is cut short");
    }
  };
  // A file shorter than the magic compares unequal and is refused here as well.
  if (file.compare(0, kMcapMagic.size(), kMcapMagic) != 0) throw bad("no magic");
  records(std::string_view(file).substr(kMcapMagic.size()));
  // Metadata is written after the chunks: the lines are made once everything is read.
  const auto startText = header.find("start");
  const auto start = startText == header.end() ? std::nullopt : parseUtc(startText->second);
  if (!start) throw bad("no \"recording\" metadata with a start time");
  Record head = Record::object();
  for (const char* key : {"format", "version", "start", "upstream", "recorder"}) {
    const auto it = header.find(key);
    if (it == header.end()) continue;
    // Metadata values are text, but loadRecording wants the version as an integer, so "1" becomes
    // 1. The other keys stay strings even if they look like numbers.
    const Record value = Record::parse(it->second, nullptr, false);
    head[key] =
        std::string_view(key) == "version" && !value.is_discarded() ? value : Record(it->second);
  }
  std::string text = head.dump() + "\n";
  for (const auto& [sequence, l] : lines) {
    Record j = Record::object();
    // 2500000 ns after the start gives 2500 microseconds and a t of 0.0025. A time before the
    // start would wrap in the unsigned subtraction; it becomes -1, which parseLine refuses.
    const double t =
        l.time >= *start ? std::round(static_cast<double>(l.time - *start) / 1000) / 1e6 : -1;
    j["t"] = t;
    if (l.event) {
      const Record fields = Record::parse(l.json, nullptr, false);
      if (!fields.is_object())
        throw bad("event " + std::to_string(sequence) + " is not a JSON object");
      for (const auto& [key, value] : fields.items()) j[key] = value;
    } else {
      // Drops "/raw/", so "/raw/c2r" gives "c2r".
      j["dir"] = l.channel->topic.substr(5);
      j["kind"] = l.channel->kind;
      j["hex"] =
          hexText(std::span(reinterpret_cast<const std::uint8_t*>(l.json.data()), l.json.size()));
    }
    text += j.dump() + "\n";
  }
  return text;
}

}  // namespace

Recording loadRecording(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw RecordingError(path + ": cannot read: " + std::strerror(errno));
  // An MCAP file (robot-record export) is read as the JSON lines it was made from.
  std::istringstream mcap;
  char first = 0;
  const bool isMcap = file.get(first) && first == kMcapMagic[0];
  file.seekg(0);
  if (isMcap) {
    mcap.str(jsonLinesOfMcap(path, std::string(std::istreambuf_iterator<char>(file), {})));
  }
  std::istream& in = isMcap ? static_cast<std::istream&>(mcap) : file;
  Recording rec;
  rec.path = path;
  std::string text;
  bool tooLong = false;
  std::size_t number = 0;
  double previous = 0;
  bool header = false;
  bool ended = true;
  try {
    while (readLine(in, text, tooLong, ended)) {
      ++number;
      // The last line without its newline, when it does not read: cut off (a full disk, a
      // killed recorder). The lines before it are whole and replay.
      const bool cutOff = !ended && in.peek() == std::char_traits<char>::eof() && header;
      // Never returns: it throws RecordingError, or for a cut-off last line stores the warning and
      // throws CutOffLine, which ends the loop with the earlier lines kept. A header without its
      // newline does not count as cut off, so a bad one is an error.
      const auto fail = [&](const std::string& what) {
        std::string where = path;
        where += ':';
        where += std::to_string(number);
        where += ": ";
        if (cutOff) {
          rec.warning = where;
          rec.warning += "the last line is cut off (";
          rec.warning += what;
          rec.warning += "), replaying the lines before it";
          throw CutOffLine{};
        }
        where += what;
        throw RecordingError(where);
      };
      if (tooLong) fail("line longer than " + std::to_string(kRecordingLineMax) + " bytes");
      // Blank lines are skipped but still counted, so line numbers in messages match the file.
      if (text.empty() || text == "\r") continue;
      const Record j = Record::parse(text, nullptr, false);
      if (j.is_discarded()) fail("not JSON");
      if (!header) {
        header = true;
        if (!j.is_object() || !j.contains("format") || j["format"] != kRecordingFormat) {
          fail(std::string("not a ") + kRecordingFormat + " recording (no header line)");
        }
        if (!j.contains("version") || !j["version"].is_number_integer() ||
            j["version"].get<long long>() != kRecordingVersion) {
          fail("version " + (j.contains("version") ? j["version"].dump() : std::string("none")) +
               " not supported (this robot-sim reads version " + std::to_string(kRecordingVersion) +
               ")");
        }
        if (j.contains("upstream") && j["upstream"].is_string()) {
          rec.upstream = j["upstream"].get<std::string>();
        }
        continue;
      }
      rec.lines.push_back(parseLine(j, number, previous, fail));
      previous = rec.lines.back().t;
    }
  } catch (const CutOffLine&) {
    return rec;
  }
  // The loop ends in the same way at the end of the file and on a read error. This is tested
  // first, or an error on the first read would be reported as a missing header.
  if (in.bad()) throw RecordingError(path + ": read error: " + std::strerror(errno));
  if (!header) throw RecordingError(path + ":" + std::to_string(number + 1) + ": no header line");
  return rec;
}

}  // namespace robotsim
