// aria::testing::Json: the small reader of robot-sim's JSON (its event log and its view's
// state) that the fixture uses; standard C++ only, so the fixture needs no JSON library.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace aria::testing {

/// A JSON value of robot-sim's log or view: null, bool, number, string, array or object.
/// Missing members read as null, so lookups never throw.
class Json {
 public:
  /// What the value is.
  enum class Type { Null, Bool, Number, String, Array, Object };

  Type type() const { return type_; }                            ///< What the value is.
  bool isNull() const { return type_ == Type::Null; }            ///< Null, or missing.
  bool boolean() const { return type_ == Type::Bool && bool_; }  ///< True only for true.
  /// The number, 0 for anything else.
  double number() const { return type_ == Type::Number ? number_ : 0.0; }
  long integer() const { return static_cast<long>(number()); }  ///< The number, truncated.
  const std::string& string() const { return string_; }         ///< The string, or empty.
  const std::vector<Json>& array() const { return items_; }     ///< The items, or none.
  /// Whether an object has that member.
  bool has(const std::string& key) const { return members_.count(key) != 0; }
  /// An object's member, null when missing (or not an object).
  const Json& operator[](const std::string& key) const {
    static const Json kNull;
    const auto it = members_.find(key);
    return it == members_.end() ? kNull : it->second;
  }

  /// The value of `text`: null for anything that is not one complete JSON value.
  static Json parse(const std::string& text) {
    std::size_t pos = 0;
    Json out;
    if (!value(text, pos, out, 0)) return {};
    skip(text, pos);
    return pos == text.size() ? out : Json{};
  }

 private:
  static void skip(const std::string& s, std::size_t& p) {
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\r' || s[p] == '\n')) ++p;
  }
  static bool literal(const std::string& s, std::size_t& p, const char* word) {
    const std::size_t n = std::strlen(word);
    if (s.compare(p, n, word) != 0) return false;
    p += n;
    return true;
  }
  static void utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  static bool str(const std::string& s, std::size_t& p, std::string& out) {
    if (p >= s.size() || s[p] != '"') return false;
    for (++p; p < s.size(); ++p) {
      const char c = s[p];
      if (c == '"') {
        ++p;
        return true;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (++p >= s.size()) return false;
      switch (s[p]) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          if (p + 4 >= s.size()) return false;
          const std::string hex = s.substr(p + 1, 4);
          char* end = nullptr;
          const unsigned long cp = std::strtoul(hex.c_str(), &end, 16);
          if (end != hex.c_str() + 4) return false;
          utf8(out, static_cast<unsigned>(cp));
          p += 4;
          break;
        }
        default: out += s[p];  // \" \\ \/
      }
    }
    return false;
  }
  static bool value(const std::string& s, std::size_t& p, Json& out, int depth) {
    if (depth > 64) return false;
    skip(s, p);
    if (p >= s.size()) return false;
    const char c = s[p];
    if (c == '{' || c == '[') {
      const bool object = c == '{';
      out.type_ = object ? Type::Object : Type::Array;
      ++p;
      skip(s, p);
      if (p < s.size() && s[p] == (object ? '}' : ']')) return ++p, true;
      for (;;) {
        std::string key;
        if (object) {
          skip(s, p);
          if (!str(s, p, key)) return false;
          skip(s, p);
          if (p >= s.size() || s[p++] != ':') return false;
        }
        Json item;
        if (!value(s, p, item, depth + 1)) return false;
        if (object) {
          out.members_[key] = std::move(item);
        } else {
          out.items_.push_back(std::move(item));
        }
        skip(s, p);
        if (p >= s.size()) return false;
        if (s[p] == ',') {
          ++p;
          continue;
        }
        return s[p++] == (object ? '}' : ']');
      }
    }
    if (c == '"') {
      out.type_ = Type::String;
      return str(s, p, out.string_);
    }
    if (literal(s, p, "true")) {
      out.type_ = Type::Bool;
      out.bool_ = true;
      return true;
    }
    if (literal(s, p, "false")) {
      out.type_ = Type::Bool;
      return true;
    }
    if (literal(s, p, "null")) return true;
    const char* begin = s.c_str() + p;
    char* end = nullptr;
    out.number_ = std::strtod(begin, &end);
    if (end == begin) return false;
    out.type_ = Type::Number;
    p += static_cast<std::size_t>(end - begin);
    return true;
  }

  Type type_ = Type::Null;
  bool bool_ = false;
  double number_ = 0.0;
  std::string string_;
  std::vector<Json> items_;
  std::map<std::string, Json> members_;
};

}  // namespace aria::testing
