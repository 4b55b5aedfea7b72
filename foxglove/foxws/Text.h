// Header values as compared: hosts, origins and media types are case-insensitive, and a field's
// value may carry blanks around it (RFC 9110).
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace foxws {

inline std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Without the spaces and tabs around it.
inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace foxws
