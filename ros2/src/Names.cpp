/*
 * Checks and joins the parts of topic and frame names. normaliseNamespace gives "" or "/a/b"
 * without a trailing slash, the form rosName needs to add "/odom"; ddsTopic then puts "rt" in
 * front, giving "rt/a/b/odom".
 */
#include "Names.h"

#include <cctype>

namespace ros2 {

std::optional<std::string> normaliseNamespace(const std::string& ns) {
  std::string out;
  std::string token;
  // Moves the token to `out`, or fails on a leading digit; an empty token passes, so "/r1/" gives
  // "/r1" and "/" gives "".
  const auto flush = [&]() -> bool {
    if (token.empty()) return true;
    if (std::isdigit(static_cast<unsigned char>(token.front()))) return false;
    out += "/" + token;
    token.clear();
    return true;
  };
  for (std::size_t i = 0; i < ns.size(); ++i) {
    const char c = ns[i];
    if (c == '/') {
      // Only a leading or trailing slash may stand without a token beside it.
      if (token.empty() && i != 0 && i + 1 != ns.size()) return std::nullopt;
      if (!flush()) return std::nullopt;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      token += c;
    } else {
      return std::nullopt;
    }
  }
  if (!flush()) return std::nullopt;
  return out;
}

std::string rosName(const std::string& ns, const std::string& relative) {
  return ns + "/" + relative;
}

std::string ddsTopic(const std::string& fullyQualifiedRosName) {
  return "rt" + fullyQualifiedRosName;
}

std::string frameName(const std::string& prefix, const std::string& frame) {
  return prefix + frame;
}

}  // namespace ros2
