/*
 * Turns Json values into compact or indented text, and parses text back into Json with a
 * recursive-descent Reader. The writers append to a caller's string: compact and pretty walk
 * objects and arrays recursively and hand each leaf to write_scalar, which uses write_string for
 * escaping and write_double for floats. parse runs a Reader over the text. The Reader reads one
 * value, rejects anything but white space after it, and turns its stored message and byte offset
 * into a "line L column C" error. Numbers come back as unsigned, signed or double, and
 * parse_double tells underflow from overflow.
 */
#include "util/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "util/text.hpp"

namespace velmora::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Copies unescaped bytes in runs: `run` marks where the current plain stretch starts, and it is
// flushed before each escape and once at the end. Bytes at or above 0x80 pass through untouched,
// so UTF-8 text stays as it is.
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
    // The escaped byte has been written, so the next plain run starts after it.
    run = p + 1;
  }
  out.append(run, end);
  out.push_back('"');
}

void write_u64(std::uint64_t v, std::string& out) {
  // 24 bytes holds the 20 digits of the largest uint64 and the sign plus 19 digits of the smallest
  // int64, so to_chars cannot run out of room.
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

// Object entries come in std::map order, so keys are written sorted. A comma is written before
// every item but the first.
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

// Empty containers stay on one line; otherwise each item goes on its own line at depth+1 and the
// closing bracket at depth, so {"a":[1]} becomes "{", "  \"a\": [", "    1", "  ]", "}" on five
// lines.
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
  // An offset past the end reports the end position.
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

}  // namespace

// from_chars has to consume the whole text; a partial read or a syntax error counts as malformed.
std::optional<double> parse_double(std::string_view text) {
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return d;
  if (r.ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: tell underflow (reads as zero) from overflow by the
  // decimal exponent of the first significant digit.
  long exponent = 0;
  // The exponent follows 'e'. A leading '+' is stepped over because integer from_chars does not
  // accept one.
  const auto e = text.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  }
  const std::string_view mantissa = text.substr(0, e);
  const auto dot = mantissa.find('.');
  const std::string_view int_part = mantissa.substr(0, dot);
  long magnitude = 0;
  // magnitude is the decimal position of the first nonzero digit. "0012.5" gives 2, and "0.000123"
  // gives -3 (fz 5, dot 1). Adding an exponent of -400 gives a sum of at most zero, so the value
  // reads as zero; "1e400" gives 1 + 400, which is an overflow.
  const auto nz = int_part.find_first_of("123456789");
  if (nz != std::string_view::npos) {
    magnitude = static_cast<long>(int_part.size() - nz);
  } else if (dot != std::string_view::npos) {
    const auto fz = mantissa.find_first_of("123456789", dot + 1);
    magnitude = fz == std::string_view::npos ? 0 : -static_cast<long>(fz - dot - 1);
  }
  if (magnitude + exponent > 0) return std::nullopt;
  // Underflow keeps the sign, so "-1e-400" reads as -0.0.
  return text.starts_with('-') ? -0.0 : 0.0;
}

void write_double(double value, std::string& out) {
  // JSON has no NaN or infinity, so these are written as null.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  if (value == 0) {
    // Zero keeps its sign and a ".0", so it reads back as a float.
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  // Shortest round-trip digits, then laid out by magnitude.
  char buf[64];
  // Scientific form with no precision gives the shortest digits that round-trip, e.g. 1234.5
  // becomes "1.2345e+03".
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  // Removing the dot leaves the significant digits: "12345" with exp10 3, so kk is 4.
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  // The '+' of the exponent is skipped because integer from_chars rejects it.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
  if (negative) out.push_back('-');
  // A whole number of at most 16 digits is padded with zeros: 100 gives digits "1" and kk 3, so
  // "100.0".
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

namespace {

// A recursive-descent reader straight into Json values. Nesting is bounded by
// kMaxJsonDepth, so the recursion stays shallow.
class Reader {
 public:
  // Holds only a view, so the text has to outlive the Reader.
  explicit Reader(std::string_view text) : s_(text) {}

  Result<Json> run() {
    Json value;
    skip_ws();
    // The reported offset is pos_+1 so the column counts the offending byte itself; at end of
    // input pos_ is used as it is.
    if (!read_value(value, 0)) return fail(positioned(error_, s_, pos_ < s_.size() ? pos_ + 1 : pos_));
    skip_ws();
    if (pos_ != s_.size()) return fail(positioned("trailing characters", s_, pos_ + 1));
    return value;
  }

 private:
  // Stores the message and returns false, so each failure is a single `return error(...)` that
  // every caller passes up unchanged. Messages are string literals held by pointer.
  bool error(const char* message) {
    error_ = message;
    return false;
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++pos_;
    }
  }

  // On a mismatch pos_ moves to the first byte that differs, so "tru" at end of input gives an EOF
  // error, while "trux" points at 'x' with "expected ident".
  bool literal(std::string_view word, Json value, Json& out) {
    if (s_.substr(pos_, word.size()) != word) {
      // Point at the first byte that differs.
      std::size_t k = 0;
      while (pos_ + k < s_.size() && k < word.size() && s_[pos_ + k] == word[k]) ++k;
      pos_ += k;
      if (pos_ >= s_.size()) return error("EOF while parsing a value");
      return error("expected ident");
    }
    pos_ += word.size();
    out = std::move(value);
    return true;
  }

  // depth rises only when a container is entered; read_array and read_object check it against
  // kMaxJsonDepth before consuming the bracket, so the 513th nested level is rejected.
  bool read_value(Json& out, std::size_t depth) {
    if (pos_ >= s_.size()) return error("EOF while parsing a value");
    switch (s_[pos_]) {
      case '{': return read_object(out, depth + 1);
      case '[': return read_array(out, depth + 1);
      case '"': {
        std::string str;
        if (!read_string(str)) return false;
        out = std::move(str);
        return true;
      }
      case 't': return literal("true", Json(true), out);
      case 'f': return literal("false", Json(false), out);
      case 'n': return literal("null", Json(nullptr), out);
      default: return read_number(out);
    }
  }

  bool read_array(Json& out, std::size_t depth) {
    if (depth > kMaxJsonDepth) return error("recursion limit exceeded");
    ++pos_;
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      // The element is built in place at the back of the array, so no copy of the value is made.
      arr.emplace_back();
      if (!read_value(arr.back(), depth)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return error("EOF while parsing a list");
      // A trailing comma fails: in "[1,]" the next read_value sees ']', which falls to read_number
      // and gives "expected value".
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return error("expected `,` or `]`");
    }
  }

  bool read_object(Json& out, std::size_t depth) {
    if (depth > kMaxJsonDepth) return error("recursion limit exceeded");
    ++pos_;
    out = Json::object();
    auto& obj = out.get_ref<Json::object_t&>();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    std::string key;
    for (;;) {
      skip_ws();
      if (pos_ >= s_.size()) return error("EOF while parsing an object");
      if (s_[pos_] != '"') return error("key must be a string");
      key.clear();
      if (!read_string(key)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return error("EOF while parsing an object");
      if (s_[pos_] != ':') return error("expected `:`");
      ++pos_;
      skip_ws();
      Json value;
      if (!read_value(value, depth)) return false;
      // Files written here list keys in order, so appending is the usual
      // case; a repeated key keeps the later value.
      obj.emplace_hint(obj.end(), key, Json())->second = std::move(value);
      skip_ws();
      if (pos_ >= s_.size()) return error("EOF while parsing an object");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return error("expected `,` or `}`");
    }
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // With fewer than four bytes left, pos_ jumps to the end so the error points at end of input. A
  // non-hex byte stops the read with pos_ on that byte.
  bool read_hex4(unsigned& out) {
    if (pos_ + 4 > s_.size()) {
      pos_ = s_.size();
      return error("EOF while parsing a string");
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex_digit(s_[pos_]);
      if (d < 0) return error("invalid escape");
      out = out * 16 + static_cast<unsigned>(d);
      ++pos_;
    }
    return true;
  }

  // Copies runs of plain bytes and stops at a quote, a backslash or a control byte. Raw bytes at
  // or above 0x80 are copied without any UTF-8 check.
  bool read_string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      const std::size_t start = pos_;
      while (pos_ < s_.size()) {
        const unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      out.append(s_.data() + start, pos_ - start);
      if (pos_ >= s_.size()) return error("EOF while parsing a string");
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
      ++pos_;
      if (pos_ >= s_.size()) return error("EOF while parsing a string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp;
          if (!read_hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(pos_, 2) != "\\u") return error("lone leading surrogate in hex escape");
            pos_ += 2;
            unsigned low;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          text::append_utf8(static_cast<char32_t>(cp), out);
          break;
        }
        default: return error("invalid escape");
      }
    }
  }

  // Checks the JSON number grammar before converting: an optional '-', no leading zeros ("01" is
  // invalid), and at least one digit after '.' and after the exponent sign.
  bool read_number(Json& out) {
    const std::size_t start = pos_;
    bool negative = false;
    if (s_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (!digit()) {
      if (pos_ >= s_.size()) return error("EOF while parsing a value");
      // A byte that starts no value gives "expected value", while "-x" gives "invalid number".
      return error(negative ? "invalid number" : "expected value");
    }
    if (s_[pos_] == '0') {
      ++pos_;
      if (digit()) return error("invalid number");
    } else {
      while (digit()) ++pos_;
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (!digit()) return error(pos_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return error(pos_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
      while (digit()) ++pos_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          // "-0" is stored as unsigned 0, so the signed kind holds only negative values.
          if (v == 0) out = static_cast<std::uint64_t>(0);
          else out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out = v;
          return true;
        }
      }
      // Integers beyond 64 bits read as doubles.
    }
    // Floats and integers wider than 64 bits both land here; an overflow such as "1e400" fails
    // with "number out of range".
    auto d = parse_double(std::string_view(first, static_cast<std::size_t>(last - first)));
    if (!d) return error("number out of range");
    out = *d;
    return true;
  }

  std::string_view s_;
  // Byte offset of the next unread byte; the error position is built from it.
  std::size_t pos_ = 0;
  // Message of the most recent failure, read by run.
  const char* error_ = "";
};

}  // namespace

Result<Json> parse(std::string_view text) { return Reader(text).run(); }

// Negative signed values give nullopt, and floats are never accepted, not even 3.0.
std::optional<std::uint64_t> as_uint(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// Values above 0xFFFFFFFF, such as 4294967296, give nullopt rather than being truncated.
std::optional<std::uint32_t> as_u32(const Json& v) {
  auto u = as_uint(v);
  if (u && *u <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(*u);
  return std::nullopt;
}

}  // namespace velmora::json
