#include "pageindex/frontmatter.hpp"

#include <libfyaml.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "util/text.hpp"

namespace velmora::pageindex {
namespace {

// ---- plain scalar resolution (YAML 1.2 core schema) ----

bool is_null_word(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> bool_word(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Leading zeros followed by more digits read as a string ("007").
bool digits_but_not_number(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.size() <= 1 || s[0] != '0') return false;
  for (char c : s.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Magnitude of an unsigned digit string in the given radix, as an unsigned
// 128-bit value; nullopt for an empty or malformed string or on overflow.
std::optional<unsigned __int128> magnitude(std::string_view digits, int radix) {
  if (digits.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  const unsigned __int128 limit = ~static_cast<unsigned __int128>(0);
  for (char c : digits) {
    const int d = digit_value(c);
    if (d >= radix) return std::nullopt;
    if (v > (limit - static_cast<unsigned>(d)) / static_cast<unsigned>(radix)) return std::nullopt;
    v = v * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
  }
  return v;
}

std::optional<Json> resolve_int(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  int radix = 10;
  if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    radix = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    body.remove_prefix(2);
  } else if (digits_but_not_number(s)) {
    return std::nullopt;
  }
  auto m = magnitude(body, radix);
  if (!m) return std::nullopt;
  if (!negative) {
    // Integers beyond the signed 64-bit range become the nearest double.
    if (*m <= static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()))
      return Json(static_cast<std::uint64_t>(*m));
    return Json(static_cast<double>(*m));
  }
  const unsigned __int128 min_mag = static_cast<unsigned __int128>(1) << 63;
  if (*m == 0) return Json(static_cast<std::uint64_t>(0));
  if (*m <= min_mag) return Json(static_cast<std::int64_t>(-static_cast<__int128>(*m)));
  return Json(-static_cast<double>(*m));
}

// Decimal floats: digits with an optional fraction and exponent, or the
// special words. Returns a double (NaN and infinities included).
std::optional<double> resolve_float(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (body == ".nan" || body == ".NaN" || body == ".NAN") {
    if (s.size() != body.size()) return std::nullopt;  // no sign on NaN
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (digits_but_not_number(s)) return std::nullopt;
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // from_chars takes no leading "+" (and is independent of the C locale).
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  const auto v = json::parse_double(digits);
  if (!v || !std::isfinite(*v)) return std::nullopt;  // overflowing literals stay strings
  return *v;
}

Json float_json(double v) {
  if (!std::isfinite(v)) return Json(nullptr);
  return Json(v);
}

Json resolve_plain(std::string_view s) {
  if (is_null_word(s)) return Json(nullptr);
  if (auto b = bool_word(s)) return Json(*b);
  if (auto i = resolve_int(s)) return *i;
  if (auto f = resolve_float(s)) return float_json(*f);
  return Json(std::string(s));
}

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

// YAML texts hold only printable characters: tab, line feed, carriage return,
// the visible ASCII range, NEL and the non-control code points beyond (no
// surrogates, no U+FFFE or U+FFFF). Invalid UTF-8 is not YAML either.
bool all_printable(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) return false;
      ++i;
      continue;
    }
    char32_t c = 0;
    const std::size_t len = text::decode_utf8(s, i, c);
    if (len == 0) return false;
    if ((c >= 0x80 && c <= 0x9F && c != 0x85) || c == 0xFFFE || c == 0xFFFF) return false;
    i += len;
  }
  return true;
}

// ---- composer ----

struct Node {
  Json value;
  bool plain_string = false;  // an untagged string: usable as a field name
  // What replaying this node through an alias produces: the nodes below it
  // and the bytes of the scalars (kept keys included) it holds.
  std::size_t weight = 0;
  std::size_t bytes = 0;
};

struct Frame {
  bool mapping = false;
  // A block collection and the column of its entries (-1 for flow ones).
  int block_column = -1;
  std::string anchor;
  Json array = Json::array();
  // Mapping entries in document order; keys kept as values for the
  // duplicate check.
  std::vector<std::pair<Node, Json>> entries;
  std::set<Json> keys;
  std::optional<Node> pending_key;
  int pending_key_line = -1;  // the last line of a scalar or alias key
  std::size_t weight = 0;
  std::size_t bytes = 0;
};

class Composer {
 public:
  explicit Composer(std::string_view yaml)
      : yaml_(yaml), max_alias_bytes_(std::max(kAliasBytesFloor, kAliasBytesPerInputByte * yaml.size())) {}

  // Root node and, when it is a mapping, its entries in order.
  bool run() {
    Parser parser = make_parser();
    if (!parser || fy_parser_set_string(parser.get(), yaml_.data(), yaml_.size()) != 0) return false;
    bool ok = true;
    bool done = false;
    int documents = 0;
    while (ok && !done) {
      fy_event* event = fy_parser_parse(parser.get());
      if (!event) break;  // a syntax error (or the end, which STREAM_END marks first)
      switch (event->type) {
        case FYET_STREAM_END: done = true; break;
        case FYET_DOCUMENT_START:
          // One document only; directives must be followed by "---".
          if (++documents > 1 || (event->document_start.implicit && opens_with_directive(yaml_))) ok = false;
          break;
        case FYET_SCALAR:
          ok = placed_under_parent(event->scalar.anchor) && placed_under_parent(event->scalar.tag) &&
               placed_under_parent(event->scalar.value) && continued_under_parent(event->scalar.value) &&
               on_scalar(event->scalar);
          if (ok) note_key_line(event->scalar.value);
          break;
        case FYET_SEQUENCE_START:
          ok = placed_under_parent(event->sequence_start.anchor) && placed_under_parent(event->sequence_start.tag) &&
               placed_under_parent(event->sequence_start.sequence_start) &&
               on_start(false, event->sequence_start.anchor, event->sequence_start.tag, event->sequence_start.sequence_start);
          break;
        case FYET_MAPPING_START:
          ok = placed_under_parent(event->mapping_start.anchor) && placed_under_parent(event->mapping_start.tag) &&
               placed_under_parent(event->mapping_start.mapping_start) &&
               !opens_on_key_line(event->mapping_start.mapping_start) &&
               on_start(true, event->mapping_start.anchor, event->mapping_start.tag, event->mapping_start.mapping_start);
          break;
        case FYET_SEQUENCE_END:
        case FYET_MAPPING_END: ok = on_end(); break;
        case FYET_ALIAS:
          ok = placed_under_parent(event->alias.anchor) && on_alias(event->alias);
          if (ok) note_key_line(event->alias.anchor);
          break;
        default: break;
      }
      if (const fy_mark* end = fy_event_end_mark(event)) last_end_ = std::max(last_end_, end->input_pos);
      fy_parser_event_free(parser.get(), event);
    }
    return ok && done && !fy_parser_get_stream_error(parser.get()) && root_.has_value();
  }

  bool root_is_mapping() const { return root_is_mapping_; }
  std::vector<std::pair<Node, Json>>& root_entries() { return root_entries_; }

 private:
  struct ParserFree {
    void operator()(fy_parser* p) const { fy_parser_destroy(p); }
  };
  using Parser = std::unique_ptr<fy_parser, ParserFree>;

  // A YAML 1.2 event parser that reports nothing: a syntax error only ends
  // the event stream. Nesting is bounded here (kMaxYamlDepth), not by the
  // parser's own stack-size guess.
  static Parser make_parser() {
    fy_diag_cfg diag_cfg;
    fy_diag_cfg_default(&diag_cfg);
    diag_cfg.fp = nullptr;
    diag_cfg.output_fn = [](fy_diag*, void*, const char*, std::size_t) {};
    fy_diag* diag = fy_diag_create(&diag_cfg);
    if (!diag) return nullptr;
    fy_parse_cfg cfg{};
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DISABLE_DEPTH_LIMIT | FYPCF_DEFAULT_VERSION_1_2 |
                                                FYPCF_DISABLE_MMAP_OPT | FYPCF_JSON_NONE);
    cfg.diag = diag;
    Parser parser(fy_parser_create(&cfg));
    fy_diag_unref(diag);  // the parser holds its own reference
    return parser;
  }

  // A node inside a block collection that starts a line of its own must be
  // indented further than the collection's entries: "key:" followed by a
  // line "value" at the key's column is no mapping entry, whatever the parser
  // makes of it. (Block collections are exempt: a sequence may sit at its
  // key's column, and anything else there is a sibling entry; so are block
  // scalars, whose content lines the parser places itself.)
  bool placed_under_parent(fy_token* token) const {
    if (!token || stack_.empty()) return true;
    const Frame& top = stack_.back();
    if (top.block_column < 0 || (top.mapping && !top.pending_key)) return true;
    const auto type = fy_token_get_type(token);
    if (type == FYTT_BLOCK_SEQUENCE_START || type == FYTT_BLOCK_MAPPING_START) return true;
    if (type == FYTT_SCALAR) {
      const auto style = fy_token_scalar_style(token);
      if (style == FYSS_LITERAL || style == FYSS_FOLDED) return true;
    }
    const fy_mark* mark = fy_token_start_mark(token);
    if (!mark) return true;
    // Anchor and alias tokens start after their "&" or "*".
    const int column = type == FYTT_ANCHOR || type == FYTT_ALIAS ? mark->column - 1 : mark->column;
    return column > top.block_column;
  }

  // Remembers where a key of a block mapping ends, for opens_on_key_line.
  void note_key_line(fy_token* token) {
    if (stack_.empty() || !token) return;
    Frame& top = stack_.back();
    if (top.block_column < 0 || !top.mapping || !top.pending_key) return;
    const fy_mark* end = fy_token_end_mark(token);
    top.pending_key_line = end ? end->line : -1;
  }

  // A block mapping never starts on the line of the key it is the value of
  // ("k: : v" and "k: a: b" are not YAML), nor on the line of the ":" of an
  // empty key (": a: b"); only the ":" of a "?" entry may open one.
  bool opens_on_key_line(fy_token* start) const {
    if (!start || stack_.empty() || fy_token_get_type(start) != FYTT_BLOCK_MAPPING_START) return false;
    const Frame& top = stack_.back();
    if (top.block_column < 0 || !top.mapping || !top.pending_key) return false;
    const fy_mark* mark = fy_token_start_mark(start);
    if (!mark || mark->input_pos > yaml_.size()) return false;
    if (top.pending_key_line >= 0) return mark->line == top.pending_key_line;
    if (!top.pending_key->value.is_null()) return false;  // a collection key: the parser placed it
    const auto line_start = yaml_.find_last_of("\r\n", mark->input_pos == 0 ? 0 : mark->input_pos - 1);
    const std::size_t from = line_start == std::string_view::npos ? 0 : line_start + 1;
    const std::string_view before = yaml_.substr(from, mark->input_pos - from);
    if (before.find_first_not_of(" \t") == std::string_view::npos) return false;  // on a line of its own
    return !explicit_key_between(last_key_end_, from);
  }

  // Whether a "?" indicator (outside comments) lies in yaml_[from, to).
  bool explicit_key_between(std::size_t from, std::size_t to) const {
    bool comment = false;
    for (std::size_t i = from; i < to && i < yaml_.size(); ++i) {
      const char c = yaml_[i];
      if (c == '\n' || c == '\r') {
        comment = false;
      } else if (!comment && c == '#' && (i == 0 || yaml_[i - 1] == ' ' || yaml_[i - 1] == '\t' || yaml_[i - 1] == '\n' || yaml_[i - 1] == '\r')) {
        comment = true;
      } else if (!comment && c == '?' && (i + 1 == yaml_.size() || std::string_view(" \t\r\n").find(yaml_[i + 1]) != std::string_view::npos)) {
        return true;
      }
    }
    return false;
  }

  // The continuation lines of a plain scalar inside a block collection are
  // indented past the collection's column by spaces: a tab is never
  // indentation ("k: a" then a line "<tab>b" is not YAML).
  bool continued_under_parent(fy_token* token) const {
    if (!token || stack_.empty() || stack_.back().block_column < 0) return true;
    if (fy_token_scalar_style(token) != FYSS_PLAIN) return true;
    const fy_mark* start = fy_token_start_mark(token);
    const fy_mark* end = fy_token_end_mark(token);
    if (!start || !end || start->line == end->line || end->input_pos > yaml_.size()) return true;
    const auto indent = static_cast<std::size_t>(stack_.back().block_column) + 1;
    for (std::size_t i = start->input_pos; i < end->input_pos; ++i) {
      if (yaml_[i] != '\n' && yaml_[i] != '\r') continue;
      std::size_t j = i + 1;
      while (j < yaml_.size() && yaml_[j] == ' ') ++j;
      if (j - (i + 1) < indent && j < yaml_.size() && yaml_[j] == '\t') {
        const auto rest = yaml_.find_first_not_of(" \t", j);
        if (rest != std::string_view::npos && yaml_[rest] != '\n' && yaml_[rest] != '\r') return false;
      }
    }
    return true;
  }

  static bool starts_a_line_with_percent(std::string_view yaml) {
    for (std::size_t i = yaml.find('%'); i != std::string_view::npos; i = yaml.find('%', i + 1)) {
      if (i == 0 || yaml[i - 1] == '\n' || yaml[i - 1] == '\r') return true;
    }
    return false;
  }

  // Whether the first line that is neither blank nor a comment is a
  // directive ("%" in its first column).
  static bool opens_with_directive(std::string_view yaml) {
    std::size_t i = 0;
    while (i < yaml.size()) {
      const std::size_t end = std::min(yaml.find_first_of("\r\n", i), yaml.size());
      const std::string_view line = yaml.substr(i, end - i);
      const auto first = line.find_first_not_of(" \t");
      if (first != std::string_view::npos && line[first] != '#') return line[0] == '%';
      i = end + 1;
    }
    return false;
  }

  // A tag shorthand ends before any flow indicator (only the verbatim form
  // "!<...>" may hold one); the parser takes "!a[" as a whole tag.
  bool tag_well_formed(fy_token* tag) const {
    if (!tag) return true;
    const fy_mark* start = fy_token_start_mark(tag);
    const fy_mark* end = fy_token_end_mark(tag);
    if (!start || !end || end->input_pos > yaml_.size() || start->input_pos > end->input_pos) return true;
    const std::string_view source = yaml_.substr(start->input_pos, end->input_pos - start->input_pos);
    return source.starts_with("!<") || source.find_first_of(",[]{}") == std::string_view::npos;
  }

  // The text of a token; an absent token (an empty node) reads as "".
  static std::string_view text(fy_token* token) {
    if (!token) return {};
    std::size_t len = 0;
    const char* p = fy_token_get_text(token, &len);
    return p ? std::string_view(p, len) : std::string_view();
  }

  bool count(std::size_t n) {
    produced_ += n;
    return produced_ <= kMaxNodes;
  }

  bool on_start(bool mapping, fy_token* anchor, fy_token* tag, fy_token* start) {
    if (stack_.size() >= kMaxYamlDepth || !tag_well_formed(tag)) return false;
    if (!count(1)) return false;
    Frame f;
    f.mapping = mapping;
    f.anchor = text(anchor);
    const auto type = start ? fy_token_get_type(start) : FYTT_NONE;
    if (type == FYTT_BLOCK_SEQUENCE_START || type == FYTT_BLOCK_MAPPING_START) {
      if (const fy_mark* mark = fy_token_start_mark(start)) f.block_column = mark->column;
      // Under a block collection at the root nothing can start a line with
      // "%" (the parser skips such a line as if it were a directive).
      if (stack_.empty() && starts_a_line_with_percent(yaml_)) return false;
    }
    stack_.push_back(std::move(f));
    return true;
  }

  bool on_end() {
    if (stack_.empty()) return false;
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.mapping && f.pending_key) return false;
    Node node;
    node.weight = f.weight;
    node.bytes = f.bytes;
    if (f.mapping) {
      if (stack_.empty()) {
        // The root mapping is wanted as its entries in document order (the
        // field list); nothing can refer to it any more.
        root_is_mapping_ = true;
        root_entries_ = std::move(f.entries);
        return deliver(std::move(node));
      }
      Json obj = Json::object();
      for (auto& [k, v] : f.entries) {
        if (k.plain_string) obj[k.value.get<std::string>()] = std::move(v);
      }
      node.value = std::move(obj);
    } else {
      node.value = std::move(f.array);
    }
    node.plain_string = false;
    if (!f.anchor.empty()) anchors_[f.anchor] = node;
    return deliver(std::move(node));
  }

  bool on_scalar(const fy_event_scalar_data& sc) {
    if (!count(1) || !tag_well_formed(sc.tag)) return false;
    std::string_view value = text(sc.value);
    const std::string_view tag = text(sc.tag);
    const auto style = fy_token_scalar_style(sc.value);
    const bool plain = style == FYSS_PLAIN;
    if ((style == FYSS_LITERAL || style == FYSS_FOLDED) && ends_input_without_break(sc.value) && value.ends_with('\n'))
      value.remove_suffix(1);
    Node node;
    if (tag.empty()) {
      node.value = plain ? resolve_plain(value) : Json(std::string(value));
      node.plain_string = node.value.is_string();
    } else if (tag == "!") {
      node.value = Json(std::string(value));
      node.plain_string = true;
    } else if (tag.starts_with(kCoreTag)) {
      const std::string_view kind = tag.substr(kCoreTag.size());
      if (kind == "str") {
        node.value = Json(std::string(value));
        node.plain_string = true;
      } else if (kind == "null") {
        if (!is_null_word(value)) return false;
        node.value = Json(nullptr);
      } else if (kind == "bool") {
        auto b = bool_word(value);
        if (!b) return false;
        node.value = Json(*b);
      } else if (kind == "int") {
        auto i = resolve_int(value);
        if (!i) return false;
        node.value = *i;
      } else if (kind == "float") {
        if (auto i = resolve_int(value)) {
          node.value = Json(i->get<double>());
        } else if (auto f = resolve_float(value)) {
          node.value = float_json(*f);
        } else {
          return false;
        }
      } else {
        node.value = plain ? resolve_plain(value) : Json(std::string(value));
      }
    } else {
      // A local tag: keep the value, drop the tag.
      node.value = plain ? resolve_plain(value) : Json(std::string(value));
      node.plain_string = false;
    }
    node.bytes = value.size();
    const std::string_view anchor = text(sc.anchor);
    if (!anchor.empty()) anchors_[std::string(anchor)] = node;
    return deliver(std::move(node));
  }

  // A block scalar whose last line is the last line of the text, with
  // content and no line break after it: nothing may follow that content,
  // whatever the chomping (the parser adds a line feed there).
  bool ends_input_without_break(fy_token* token) const {
    const fy_mark* end = fy_token_end_mark(token);
    if (!end || end->input_pos < yaml_.size() || yaml_.empty() || yaml_.back() == '\n' || yaml_.back() == '\r')
      return false;
    const auto line_start = yaml_.find_last_of("\r\n");
    const std::string_view last = line_start == std::string_view::npos ? yaml_ : yaml_.substr(line_start + 1);
    return last.find_first_not_of(' ') != std::string_view::npos;
  }

  bool on_alias(const fy_event_alias_data& alias) {
    auto it = anchors_.find(text(alias.anchor));
    if (it == anchors_.end()) return false;
    // Each alias replays its whole value: bound both the nodes and the
    // scalar bytes all aliases produce together, so that nested aliases of
    // long scalars cannot blow up memory either.
    const Node& target = it->second;
    if (!count(1 + target.weight)) return false;
    alias_bytes_ += target.bytes;
    if (alias_bytes_ > max_alias_bytes_) return false;
    return deliver(Node(target));
  }

  bool deliver(Node node) {
    if (stack_.empty()) {
      if (root_) return false;
      root_ = std::move(node);
      return true;
    }
    Frame& top = stack_.back();
    if (!top.mapping) {
      top.weight += 1 + node.weight;
      top.bytes += node.bytes;
      top.array.push_back(std::move(node.value));
      return true;
    }
    if (!top.pending_key) {
      if (!top.keys.insert(node.value).second) return false;  // duplicate key
      last_key_end_ = last_end_;
      top.pending_key = std::move(node);
      return true;
    }
    if (top.pending_key->plain_string) {
      // Only entries with string keys survive into the mapping's value.
      top.weight += 1 + node.weight;
      top.bytes += top.pending_key->bytes + node.bytes;
    }
    top.entries.emplace_back(std::move(*top.pending_key), std::move(node.value));
    top.pending_key.reset();
    top.pending_key_line = -1;
    return true;
  }

  static constexpr std::size_t kMaxNodes = 1'000'000;
  // Aliases may produce at most this many scalar bytes: sixteen times the
  // YAML text, and never less than 1 MiB, so any ordinary reuse of anchored
  // blocks fits while the cost stays a small multiple of the input.
  static constexpr std::size_t kAliasBytesFloor = std::size_t{1} << 20;
  static constexpr std::size_t kAliasBytesPerInputByte = 16;

  std::string_view yaml_;
  std::vector<Frame> stack_;
  std::map<std::string, Node, std::less<>> anchors_;
  std::optional<Node> root_;
  bool root_is_mapping_ = false;
  std::vector<std::pair<Node, Json>> root_entries_;
  std::size_t produced_ = 0;
  std::size_t max_alias_bytes_;
  std::size_t alias_bytes_ = 0;
  std::size_t last_end_ = 0;      // where the last event's token ended in yaml_
  std::size_t last_key_end_ = 0;  // last_end_ when the latest mapping key arrived
};

}  // namespace

std::optional<std::vector<Json>> parse_frontmatter_fields(std::string_view content) {
  std::string_view rest = text::trim(content);
  if (rest.substr(0, 3) != "---") return std::nullopt;
  rest.remove_prefix(3);
  while (!rest.empty() && rest[0] == '\n') rest.remove_prefix(1);
  const auto close = rest.find("\n---");
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view yaml = rest.substr(0, close);
  if (!all_printable(yaml)) return std::nullopt;
  Composer c(yaml);
  if (!c.run() || !c.root_is_mapping()) return std::nullopt;
  std::vector<Json> fields;
  fields.reserve(c.root_entries().size());
  for (auto& [key, value] : c.root_entries()) {
    if (!key.plain_string) continue;
    Json field = Json::object();
    field[key.value.get<std::string>()] = std::move(value);
    fields.push_back(std::move(field));
  }
  return fields;
}

std::optional<Json> frontmatter_field(const Json& value, const std::optional<std::string_view>& key) {
  std::vector<Json> owned;
  const Json::array_t* list = nullptr;
  if (value.is_string()) {
    auto parsed = parse_frontmatter_fields(value.get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    owned = std::move(*parsed);
  } else if (value.is_array()) {
    list = &value.get_ref<const Json::array_t&>();
  } else if (value.is_object()) {
    for (const auto& [k, v] : value.get_ref<const Json::object_t&>()) {
      Json field = Json::object();
      field[k] = v;
      owned.push_back(std::move(field));
    }
  } else {
    return std::nullopt;
  }
  const std::vector<Json>& fields = list ? *list : owned;
  if (!key) return Json(fields);
  const std::string k(*key);
  for (const auto& item : fields) {
    if (!item.is_object()) continue;
    const auto& obj = item.get_ref<const Json::object_t&>();
    auto it = obj.find(k);
    if (it != obj.end()) return it->second;
  }
  return std::nullopt;
}

}  // namespace velmora::pageindex
