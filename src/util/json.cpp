#include "util/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace velmora::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void write_string(std::string_view s, std::string& out) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
    run = p + 1;
  }
  out.append(run, end);
  out.push_back('"');
}

void write_u64(std::uint64_t v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_i64(std::int64_t v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_scalar(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::null: out.append("null"); break;
    case Json::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); break;
    case Json::value_t::number_unsigned: write_u64(v.get<std::uint64_t>(), out); break;
    case Json::value_t::number_integer: write_i64(v.get<std::int64_t>(), out); break;
    case Json::value_t::number_float: write_double(v.get<double>(), out); break;
    case Json::value_t::string: write_string(v.get_ref<const std::string&>(), out); break;
    default: out.append("null"); break;  // binary/discarded never occur
  }
}

void compact(const Json& v, std::string& out) {
  if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, item] : v.get_ref<const Json::object_t&>()) {
      if (!first) out.push_back(',');
      first = false;
      write_string(k, out);
      out.push_back(':');
      compact(item, out);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v.get_ref<const Json::array_t&>()) {
      if (!first) out.push_back(',');
      first = false;
      compact(item, out);
    }
    out.push_back(']');
  } else {
    write_scalar(v, out);
  }
}

void indent(std::size_t depth, std::string& out) {
  out.push_back('\n');
  out.append(depth * 2, ' ');
}

void pretty(const Json& v, std::size_t depth, std::string& out) {
  if (v.is_object()) {
    const auto& obj = v.get_ref<const Json::object_t&>();
    if (obj.empty()) {
      out.append("{}");
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [k, item] : obj) {
      if (!first) out.push_back(',');
      first = false;
      indent(depth + 1, out);
      write_string(k, out);
      out.append(": ");
      pretty(item, depth + 1, out);
    }
    indent(depth, out);
    out.push_back('}');
  } else if (v.is_array()) {
    const auto& arr = v.get_ref<const Json::array_t&>();
    if (arr.empty()) {
      out.append("[]");
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& item : arr) {
      if (!first) out.push_back(',');
      first = false;
      indent(depth + 1, out);
      pretty(item, depth + 1, out);
    }
    indent(depth, out);
    out.push_back(']');
  } else {
    write_scalar(v, out);
  }
}

// 1-based line and column of a byte offset; the column counts bytes of the
// line up to and including the offending one.
std::pair<std::size_t, std::size_t> line_col(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1, col = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return {line, col};
}

std::string positioned(std::string_view description, std::string_view text, std::size_t offset) {
  auto [line, col] = line_col(text, offset);
  std::string msg(description);
  msg += " at line ";
  msg += std::to_string(line);
  msg += " column ";
  msg += std::to_string(col);
  return msg;
}

// Finds the first place where brackets nest deeper than kMaxJsonDepth.
// Strings are skipped; malformed text is left for the real parser.
std::optional<std::size_t> too_deep_at(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i + 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

// nlohmann's messages look like "[json.exception.parse_error.101] parse error
// at line 1, column 2: syntax error while parsing value - invalid literal;
// last read: 'x'". Keep only the description after the position.
std::string description_of(const char* what) {
  std::string_view w(what);
  auto pos = w.find(": ");
  if (pos != std::string_view::npos) w.remove_prefix(pos + 2);
  return std::string(w);
}

}  // namespace

void write_double(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  if (value == 0) {
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  // Shortest round-trip digits, then laid out by magnitude.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
  if (negative) out.push_back('-');
  if (length <= kk && kk <= 16) {
    out.append(digits);
    out.append(static_cast<std::size_t>(kk - length), '0');
    out.append(".0");
  } else if (0 < kk && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.append(std::to_string(kk - 1));
  }
}

void write_compact(const Json& value, std::string& out) { compact(value, out); }

std::string to_compact(const Json& value) {
  std::string out;
  out.reserve(128);
  compact(value, out);
  return out;
}

void write_pretty(const Json& value, std::string& out) { pretty(value, 0, out); }

Result<Json> parse(std::string_view text) {
  if (auto at = too_deep_at(text)) return fail(positioned("recursion limit exceeded", text, *at));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    return fail(positioned(description_of(e.what()), text, e.byte));
  } catch (const std::exception& e) {
    return fail(positioned(description_of(e.what()), text, text.size()));
  }
}

std::optional<std::uint64_t> as_uint(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> as_u32(const Json& v) {
  auto u = as_uint(v);
  if (u && *u <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(*u);
  return std::nullopt;
}

}  // namespace velmora::json
