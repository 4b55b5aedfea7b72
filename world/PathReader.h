// Reading a path file: the section length and the way-points, their echo,
// and the headings of the segments between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "NumberScanner.h"
#include "TextOutput.h"

class WorldState;

namespace world {

// Size of the pieces in which a path file is read.
inline constexpr std::size_t kReadChunk = 16 * 1024;

// Parses a path handed over in pieces of any size, printing as it goes. The
// record's arrays are allocated with malloc and grown with realloc.
class PathReader {
 public:
  // fileName only names the file in the messages.
  PathReader(WorldState& world, const char* fileName, LineWriter& out);

  // The next bytes of the file. Returns false once the path is found faulty;
  // the fault has been reported then and nothing more is read.
  bool feed(const char* data, std::size_t size);

  // The end of the file: checks that the path is complete and prints the
  // headings. Returns whether the whole load succeeded.
  bool finish();

  // The file could not be read (errno value); reports it.
  void readFailed(int error);

  bool failed() const { return failed_; }

 private:
  enum class Expect : std::uint8_t { Section, X, Y };

  bool takeToken();
  bool addWayPoint(float x, float y);
  bool grow();
  void printHeadings();
  bool fail(const std::string& message);
  bool outputFailed();
  std::string where(std::int64_t line) const;

  WorldState& world_;
  const char* fileName_;
  LineWriter& out_;
  NumberScanner scanner_;
  Expect expect_ = Expect::Section;
  bool inToken_ = false;
  bool failed_ = false;
  float x_ = 0;
  std::int64_t line_ = 1;
  std::int64_t tokenLine_ = 1;
  std::int64_t xLine_ = 1;
};

// Loads the path in fileName into world, printing to out; the file is read in
// pieces of chunkSize bytes. Returns 0 on success and 1 after reporting a
// fault or once printing to out failed (then nothing more is read or written;
// writeError(out) says why).
int loadPathFile(WorldState& world, const char* fileName, std::FILE* out,
                 std::size_t chunkSize = kReadChunk);

}  // namespace world
