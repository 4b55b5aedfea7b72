/*
 * Builds an MCAP file front to back without seeking. Messages collect in an in-memory chunk, while
 * schemas, channels and metadata are written at once; every byte passes through one write function
 * that keeps the running offset and the data CRC. Offsets noted along the way become index
 * records, held in memory until finish() writes them as the summary. Schemas and channels must be
 * added before the messages that use them, and finish() must be the last call.
 */
#include "Mcap.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace record {
namespace {

// Opens and closes the file. The length is explicit, so the view does not depend on finding a
// terminator.
constexpr std::string_view kMagic{"\x89MCAP0\r\n", 8};
// These values are written as each record's first byte, and again in summary offsets, so they are
// part of the file format and cannot be renumbered.
enum class Op : std::uint8_t {
  Header = 0x01,
  Footer = 0x02,
  Schema = 0x03,
  Channel = 0x04,
  Message = 0x05,
  Chunk = 0x06,
  MessageIndex = 0x07,
  ChunkIndex = 0x08,
  Statistics = 0x0B,
  Metadata = 0x0C,
  MetadataIndex = 0x0D,
  SummaryOffset = 0x0E,
  DataEnd = 0x0F,
};

// Little-endian, with as many bytes as T has: a 16-bit 0x1234 becomes 34 12. The argument's type
// therefore fixes the field's width in the file, which is why callers cast.
template <typename T>
void put(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out += static_cast<char>(static_cast<std::uint64_t>(value) >> (8 * i) & 0xFF);
  }
}
void putString(std::string& out, std::string_view s) {
  put(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}
// The prefix is the size in bytes, not the number of entries, so the body is built first: {"kind":
// "raw"} takes 4+4+4+3, prefix 15.
void putMap(std::string& out, const std::map<std::string, std::string>& m) {
  std::string body;
  for (const auto& [k, v] : m) {
    putString(body, k);
    putString(body, v);
  }
  putString(out, body);
}
// One byte of opcode and eight of length go in front; the length does not count those nine bytes.
std::string record(Op op, std::string_view content) {
  std::string out;
  out += static_cast<char>(op);
  put(out, static_cast<std::uint64_t>(content.size()));
  out += content;
  return out;
}

// Entry i is the CRC step for one byte, taken bit by bit from the low end. For i = 128, seven
// shifts leave 1, and the eighth step gives 0xEDB88320.
const std::array<std::uint32_t, 256> kCrcTable = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1U) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}();

}  // namespace

// Inverting on entry and exit makes calls chain: crc32(b, crc32(a)) equals the CRC of a followed
// by b, and empty input returns `crc` unchanged.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) {
  crc = ~crc;
  for (const char b : bytes)
    crc = kCrcTable[(crc ^ static_cast<unsigned char>(b)) & 0xFFU] ^ (crc >> 8);
  return ~crc;
}

McapWriter::McapWriter(int fd, std::string path, std::string_view profile, std::string_view library)
    : fd_(fd), path_(std::move(path)) {
  write(kMagic);
  std::string header;
  putString(header, profile);
  putString(header, library);
  write(record(Op::Header, header));
}

// The CRC is taken before the loop because the loop consumes `bytes`. A short write continues with
// the rest, and an interrupted one is retried. offset_ counts from 0, so the descriptor must start
// at the beginning of an empty file.
void McapWriter::write(std::string_view bytes) {
  if (inData_) dataCrc_ = crc32(bytes, dataCrc_);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(path_ + ": cannot write: " + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset_ += static_cast<std::uint64_t>(n);
  }
}

namespace {
std::string schemaRecord(std::uint16_t id, std::string_view name, std::string_view encoding,
                         std::string_view data) {
  std::string s;
  put(s, id);
  putString(s, name);
  putString(s, encoding);
  putString(s, data);
  return record(Op::Schema, s);
}
std::string channelRecord(std::uint16_t id, std::uint16_t schema, std::string_view topic,
                          std::string_view encoding,
                          const std::map<std::string, std::string>& metadata) {
  std::string c;
  put(c, id);
  put(c, schema);
  putString(c, topic);
  putString(c, encoding);
  putMap(c, metadata);
  return record(Op::Channel, c);
}
}  // namespace

// Schemas and channels go into the data section before any chunk, and again into the summary.
std::uint16_t McapWriter::addSchema(std::string_view name, std::string_view encoding,
                                    std::string_view data) {
  // The id is the position plus one, so 0 stays free to mean no schema; finish() rebuilds the same
  // ids from the index.
  schemas_.push_back({std::string(name), std::string(encoding), std::string(data)});
  const auto id = static_cast<std::uint16_t>(schemas_.size());
  write(schemaRecord(id, name, encoding, data));
  return id;
}

std::uint16_t McapWriter::addChannel(std::uint16_t schema, std::string_view topic,
                                     std::string_view encoding,
                                     const std::map<std::string, std::string>& metadata) {
  channels_.push_back({schema, std::string(topic), std::string(encoding), metadata});
  const auto id = static_cast<std::uint16_t>(channels_.size());
  write(channelRecord(id, schema, topic, encoding, metadata));
  return id;
}

// Appends to the open chunk only; nothing reaches the file until the chunk is flushed.
void McapWriter::message(std::uint16_t channel, std::uint32_t sequence, std::uint64_t logTime,
                         std::uint64_t publishTime, std::string_view data) {
  std::string m;
  put(m, channel);
  put(m, sequence);
  put(m, logTime);
  put(m, publishTime);
  m += data;
  // An empty chunk takes its range from its first message; otherwise the minimum would stick at an
  // older or zero start.
  if (chunk_.empty()) chunkStart_ = logTime, chunkEnd_ = logTime;
  chunkStart_ = std::min(chunkStart_, logTime);
  chunkEnd_ = std::max(chunkEnd_, logTime);
  // Must come before the append: chunk_.size() is then the offset at which this record will begin
  // inside the chunk.
  chunkIndex_[channel].emplace_back(logTime, chunk_.size());
  chunk_ += record(Op::Message, m);
  if (messages_ == 0) start_ = logTime, end_ = logTime;
  start_ = std::min(start_, logTime);
  end_ = std::max(end_, logTime);
  ++messages_;
  ++perChannel_[channel];
  // Checked after the append, so a chunk can exceed the limit by part of its last message, and a
  // message is never split.
  if (chunk_.size() >= kChunkBytes) flushChunk();
}

void McapWriter::flushChunk() {
  if (chunk_.empty()) return;
  // Taken before the write, as the chunk index must point at the chunk record's first byte.
  const std::uint64_t chunkOffset = offset_;
  std::string c;
  put(c, chunkStart_);
  put(c, chunkEnd_);
  put(c, static_cast<std::uint64_t>(chunk_.size()));
  put(c, crc32(chunk_));
  putString(c, "");  // no compression
  put(c, static_cast<std::uint64_t>(chunk_.size()));
  c += chunk_;
  const std::string chunkRecord = record(Op::Chunk, c);
  write(chunkRecord);
  const std::uint64_t indexStart = offset_;
  std::map<std::uint16_t, std::uint64_t> indexOffsets;
  for (auto& [channel, entries] : chunkIndex_) {
    // Entries are ordered by time even if messages arrived out of order; the stable sort keeps
    // arrival order for equal times.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string body;
    for (const auto& [time, at] : entries) {
      put(body, time);
      put(body, at);
    }
    std::string mi;
    put(mi, channel);
    // The entry array needs the same 32-bit byte length as a string: three entries of 16 bytes
    // give 48.
    putString(mi, body);
    indexOffsets[channel] = offset_;
    write(record(Op::MessageIndex, mi));
  }
  std::string ci;
  put(ci, chunkStart_);
  put(ci, chunkEnd_);
  put(ci, chunkOffset);
  put(ci, static_cast<std::uint64_t>(chunkRecord.size()));
  std::string offsets;
  for (const auto& [channel, at] : indexOffsets) {
    put(offsets, channel);
    put(offsets, at);
  }
  putString(ci, offsets);
  // The total length of the message index records just written, which directly follow the chunk.
  put(ci, offset_ - indexStart);
  putString(ci, "");
  put(ci, static_cast<std::uint64_t>(chunk_.size()));  // compressed size: the same
  put(ci, static_cast<std::uint64_t>(chunk_.size()));
  chunkIndexes_ += record(Op::ChunkIndex, ci);
  ++chunks_;
  // Both are cleared together, since the index offsets only make sense for the chunk they were
  // taken from.
  chunk_.clear();
  chunkIndex_.clear();
}

void McapWriter::metadata(std::string_view name, const std::map<std::string, std::string>& values) {
  // Metadata stands outside chunks. Flushing first keeps it behind the earlier messages and makes
  // the offset read next its own.
  flushChunk();
  const std::uint64_t at = offset_;
  std::string m;
  putString(m, name);
  putMap(m, values);
  const std::string r = record(Op::Metadata, m);
  write(r);
  std::string index;
  put(index, at);
  put(index, static_cast<std::uint64_t>(r.size()));
  putString(index, name);
  metadataIndexes_ += record(Op::MetadataIndex, index);
  ++metadataCount_;
}

void McapWriter::finish() {
  flushChunk();
  std::string end;
  // The CRC is stored after the last flush and switched off before DataEnd is written, so that it
  // covers exactly what precedes that record.
  put(end, dataCrc_);
  inData_ = false;
  write(record(Op::DataEnd, end));

  const std::uint64_t summaryStart = offset_;
  std::uint32_t summaryCrc = 0;
  std::string offsets;  // the summary offset records
  // Writes one run of records with the same opcode and notes where it lies. The offset must be
  // read before the write; an empty group gets neither bytes nor an entry.
  const auto group = [&](Op op, const std::string& bytes) {
    if (bytes.empty()) return;
    std::string so;
    so += static_cast<char>(op);
    put(so, offset_);
    put(so, static_cast<std::uint64_t>(bytes.size()));
    offsets += record(Op::SummaryOffset, so);
    summaryCrc = crc32(bytes, summaryCrc);
    write(bytes);
  };
  std::string schemas, channels;
  for (std::size_t i = 0; i < schemas_.size(); ++i) {
    const Schema& s = schemas_[i];
    schemas += schemaRecord(static_cast<std::uint16_t>(i + 1), s.name, s.encoding, s.data);
  }
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    const Channel& c = channels_[i];
    channels +=
        channelRecord(static_cast<std::uint16_t>(i + 1), c.schema, c.topic, c.encoding, c.metadata);
  }
  std::string stats;
  put(stats, messages_);
  put(stats, static_cast<std::uint16_t>(schemas_.size()));
  put(stats, static_cast<std::uint32_t>(channels_.size()));
  put(stats, std::uint32_t{0});  // attachments
  put(stats, metadataCount_);
  put(stats, chunks_);
  // Both times are 0 when there were no messages.
  put(stats, start_);
  put(stats, end_);
  std::string counts;
  for (const auto& [channel, n] : perChannel_) {
    put(counts, channel);
    put(counts, n);
  }
  putString(stats, counts);
  group(Op::Schema, schemas);
  group(Op::Channel, channels);
  group(Op::Statistics, record(Op::Statistics, stats));
  group(Op::ChunkIndex, chunkIndexes_);
  group(Op::MetadataIndex, metadataIndexes_);
  const std::uint64_t offsetsStart = offset_;
  // The summary CRC runs on over the offset records and then the footer up to the CRC field
  // itself.
  summaryCrc = crc32(offsets, summaryCrc);
  write(offsets);
  std::string footer;
  // Built by hand because the CRC inside this record also covers its opcode and length. The length
  // is 20: two 8-byte offsets and the 4-byte CRC.
  footer += static_cast<char>(Op::Footer);
  put(footer, std::uint64_t{8 + 8 + 4});
  put(footer, summaryStart);
  put(footer, offsetsStart);
  summaryCrc = crc32(footer, summaryCrc);
  put(footer, summaryCrc);
  write(footer);
  write(kMagic);
}

}  // namespace record
