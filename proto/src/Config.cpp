/*
 * Writes and reads the configuration body field by field in one fixed order. The encoder appends
 * to a growing byte vector and frames it; the decoder walks a bare body with a Reader that
 * remembers failure, so one check at the end covers the whole sequence. Nothing in the bytes names
 * a field, so both field lists must change together.
 */
#include "arproto/Config.h"

#include <algorithm>

namespace proto {
namespace {

void putString(Bytes& body, const std::string& s) {
  const std::size_t n = std::min<std::size_t>(s.size(), 19);
  body.insert(body.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
  body.push_back(0);
}

void putUint(Bytes& body, std::uint16_t v) {
  body.push_back(static_cast<std::uint8_t>(v & 0xFF));
  body.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Reads fields in order; once one is missing every later read fails too.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  bool ok() const { return ok_; }
  void string(std::string& out) {
    // pos_ moves only over bytes that were found, so it is never past the end and this search
    // range stays valid even after an earlier read failed.
    const auto end = std::find(data_.begin() + static_cast<std::ptrdiff_t>(pos_), data_.end(), 0);
    if (!ok_ || end == data_.end()) {
      ok_ = false;
      return;
    }
    out.assign(data_.begin() + static_cast<std::ptrdiff_t>(pos_), end);
    pos_ = static_cast<std::size_t>(end - data_.begin()) + 1;
  }
  void uint(std::uint16_t& out) {
    if (!ok_ || pos_ + 2 > data_.size()) {
      ok_ = false;
      return;
    }
    out = static_cast<std::uint16_t>(data_[pos_] | data_[pos_ + 1] << 8);
    pos_ += 2;
  }
  void byte(std::uint8_t& out) {
    if (!ok_ || pos_ >= data_.size()) {
      ok_ = false;
      return;
    }
    out = data_[pos_++];
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace

// The body is at most 100 bytes (type, four strings of up to 20 with their NUL, nine integers,
// sonarCount), well within the 253 that frame() takes.
Bytes encodeConfigReply(const RobotConfig& c) {
  Bytes body{kTypeConfig};
  putString(body, c.robotClass);
  putString(body, c.subclass);
  putString(body, c.serial);
  for (std::uint16_t v : {c.rotVelTop, c.transVelTop, c.transAccTop}) putUint(body, v);
  putString(body, c.name);
  for (std::uint16_t v :
       {c.periodMs, c.watchdogMs, c.transVelMax, c.rotVelMax, c.transAcc, c.transDecel}) {
    putUint(body, v);
  }
  body.push_back(c.sonarCount);
  return frame(body);
}

std::optional<RobotConfig> decodeConfig(std::span<const std::uint8_t> body) {
  if (body.empty() || body[0] != kTypeConfig) return std::nullopt;
  RobotConfig c;
  Reader r(body.subspan(1));
  r.string(c.robotClass);
  r.string(c.subclass);
  r.string(c.serial);
  r.uint(c.rotVelTop);
  r.uint(c.transVelTop);
  r.uint(c.transAccTop);
  r.string(c.name);
  r.uint(c.periodMs);
  r.uint(c.watchdogMs);
  r.uint(c.transVelMax);
  r.uint(c.rotVelMax);
  r.uint(c.transAcc);
  r.uint(c.transDecel);
  r.byte(c.sonarCount);
  // Fields read before a failure are already filled in, so the partial result is dropped here.
  if (!r.ok()) return std::nullopt;
  return c;
}

}  // namespace proto
