/*
 * Builds the path files and command lines for the end-to-end tests, and cuts program output and
 * command logs into lists they can compare.
 */
#include "E2e.h"
#include "testsupport/BuildPaths.h"

namespace e2e {

std::string longPath(int n) {
  std::string text = "0.5\n";
  for (int i = 0; i < n; ++i) {
    // Neighbouring points always differ in x, so no segment has zero length, whose heading would
    // print as nan.
    text += std::to_string(i % 97) + " " + std::to_string((i * 7) % 89) + "\n";
  }
  return text;
}

std::vector<std::string> robotPathCommand(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testsupport::kRobotPathBin};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A final newline adds no empty entry, but a blank line inside does: "a\n\nb\n" gives "a", "",
  // "b". Empty text gives an empty list.
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> withoutPulses(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) {
    if (c != "PULSE") out.push_back(c);
  }
  return out;
}

}  // namespace e2e
