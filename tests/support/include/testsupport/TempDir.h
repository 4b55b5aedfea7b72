// testsupport: scratch directories and whole files, for tests that run code on files.
//
//   TempDir                           a fresh directory under $TMPDIR (or /tmp), removed with
//                                     everything in it at destruction
//     path(), file(name)              the directory, a path inside it
//     write(name, content)            writes that file and returns its path
//   readFile(path)                    the whole file ("" when it cannot be read)
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);

}  // namespace testsupport
