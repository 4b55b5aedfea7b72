// An MCAP writer (the container Foxglove and ROS 2 record to): the magic, a header, schemas
// and channels, messages in chunks each followed by its message indexes, metadata, then the
// summary section (schemas, channels, statistics, chunk and metadata indexes), summary
// offsets and the footer, with every CRC. No compression. Writes to a file descriptor the
// caller owns; nothing else.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace record {

// CRC-32 (the zlib one, as MCAP uses), continued from `crc`.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0);

class McapWriter {
 public:
  static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;  // a chunk is closed past this

  // Throws std::runtime_error (with `path` in it) when a write fails.
  McapWriter(int fd, std::string path, std::string_view profile, std::string_view library);
  McapWriter(const McapWriter&) = delete;
  McapWriter& operator=(const McapWriter&) = delete;

  std::uint16_t addSchema(std::string_view name, std::string_view encoding, std::string_view data);
  // `schema` 0: none.
  std::uint16_t addChannel(std::uint16_t schema, std::string_view topic, std::string_view encoding,
                           const std::map<std::string, std::string>& metadata = {});
  // `sequence`: as the caller numbers its messages (robot-record: the line of the recording).
  void message(std::uint16_t channel, std::uint32_t sequence, std::uint64_t logTime,
               std::uint64_t publishTime, std::string_view data);
  void metadata(std::string_view name, const std::map<std::string, std::string>& values);
  // Writes what is left and the summary; the file is complete when it returns.
  void finish();

 private:
  struct Schema {
    std::string name, encoding, data;
  };
  struct Channel {
    std::uint16_t schema;
    std::string topic, encoding;
    std::map<std::string, std::string> metadata;
  };
  void write(std::string_view bytes);  // to the file, counted into the data CRC
  void flushChunk();

  int fd_;
  std::string path_;
  std::uint64_t offset_ = 0;
  std::uint32_t dataCrc_ = 0;
  bool inData_ = true;  // the data section's CRC covers everything before DataEnd
  std::vector<Schema> schemas_;
  std::vector<Channel> channels_;
  // The open chunk.
  std::string chunk_;
  std::uint64_t chunkStart_ = 0, chunkEnd_ = 0;
  std::map<std::uint16_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> chunkIndex_;
  // For the summary.
  std::string chunkIndexes_, metadataIndexes_;
  std::uint64_t messages_ = 0, start_ = 0, end_ = 0;
  std::uint32_t chunks_ = 0, metadataCount_ = 0;
  std::map<std::uint16_t, std::uint64_t> perChannel_;
};

}  // namespace record
