#include "pageindex/frontmatter.hpp"

#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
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
  std::string anchor;
  Json array = Json::array();
  // Mapping entries in document order; keys kept as values for the
  // duplicate check.
  std::vector<std::pair<Node, Json>> entries;
  std::set<Json> keys;
  std::optional<Node> pending_key;
  std::size_t weight = 0;
  std::size_t bytes = 0;
};

class Composer {
 public:
  explicit Composer(std::string_view yaml)
      : yaml_(yaml), max_alias_bytes_(std::max(kAliasBytesFloor, kAliasBytesPerInputByte * yaml.size())) {}

  // Root node and, when it is a mapping, its entries in order.
  bool run() {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return false;
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(yaml_.data()), yaml_.size());
    yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
    bool ok = true;
    bool done = false;
    int documents = 0;
    while (ok && !done) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) {
        ok = false;
        break;
      }
      switch (event.type) {
        case YAML_STREAM_END_EVENT: done = true; break;
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1) ok = false;  // one document only
          break;
        case YAML_SCALAR_EVENT: ok = on_scalar(event); break;
        case YAML_SEQUENCE_START_EVENT: ok = on_start(false, event.data.sequence_start.anchor); break;
        case YAML_MAPPING_START_EVENT: ok = on_start(true, event.data.mapping_start.anchor); break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: ok = on_end(); break;
        case YAML_ALIAS_EVENT: ok = on_alias(event); break;
        default: break;
      }
      yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    return ok && done && root_.has_value();
  }

  bool root_is_mapping() const { return root_is_mapping_; }
  std::vector<std::pair<Node, Json>>& root_entries() { return root_entries_; }

 private:
  static std::string str(const yaml_char_t* p) { return p ? std::string(reinterpret_cast<const char*>(p)) : std::string(); }

  bool count(std::size_t n) {
    produced_ += n;
    return produced_ <= kMaxNodes;
  }

  bool on_start(bool mapping, const yaml_char_t* anchor) {
    if (stack_.size() >= kMaxYamlDepth) return false;
    if (!count(1)) return false;
    Frame f;
    f.mapping = mapping;
    f.anchor = str(anchor);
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

  bool on_scalar(const yaml_event_t& event) {
    if (!count(1)) return false;
    const auto& sc = event.data.scalar;
    const std::string_view value(reinterpret_cast<const char*>(sc.value), sc.length);
    const std::string tag = str(sc.tag);
    const bool plain = sc.style == YAML_PLAIN_SCALAR_STYLE;
    Node node;
    if (tag.empty()) {
      node.value = plain ? resolve_plain(value) : Json(std::string(value));
      node.plain_string = node.value.is_string();
    } else if (tag == "!") {
      node.value = Json(std::string(value));
      node.plain_string = true;
    } else if (tag.rfind(kCoreTag, 0) == 0) {
      const std::string_view kind = std::string_view(tag).substr(kCoreTag.size());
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
    const std::string anchor = str(sc.anchor);
    if (!anchor.empty()) anchors_[anchor] = node;
    return deliver(std::move(node));
  }

  bool on_alias(const yaml_event_t& event) {
    auto it = anchors_.find(str(event.data.alias.anchor));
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
  std::map<std::string, Node> anchors_;
  std::optional<Node> root_;
  bool root_is_mapping_ = false;
  std::vector<std::pair<Node, Json>> root_entries_;
  std::size_t produced_ = 0;
  std::size_t max_alias_bytes_;
  std::size_t alias_bytes_ = 0;
};

}  // namespace

std::optional<std::vector<Json>> parse_frontmatter_fields(std::string_view content) {
  std::string_view rest = text::trim(content);
  if (rest.substr(0, 3) != "---") return std::nullopt;
  rest.remove_prefix(3);
  while (!rest.empty() && rest[0] == '\n') rest.remove_prefix(1);
  const auto close = rest.find("\n---");
  if (close == std::string_view::npos) return std::nullopt;
  Composer c(rest.substr(0, close));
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
