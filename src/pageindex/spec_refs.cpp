/*
 * Parses comma-separated specs of single numbers and inclusive "a-b" ranges, for node ids or line
 * numbers, into sorted disjoint intervals. All specs of one call feed a single Builder that merges
 * each range with overlapping or adjacent ones, so "3-5,4,6" and "3-6" give one interval 3-6.
 * SpecSet answers membership, count and expansion to a list. The list-returning entry points also
 * refuse a union larger than kMaxSpecListSize, naming the piece that first passed it; the
 * set-returning ones accept any size. The first parse error ends the call with its text.
 */
#include "pageindex/spec_refs.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>

#include "pageindex/node_id.hpp"
#include "util/text.hpp"

namespace velmora::pageindex {
namespace {

enum class Kind { node_id, line_num };

std::string in_quotes(std::string_view s) { return "'" + std::string(s) + "'"; }

// The union built piece by piece. Merging on insertion keeps an exact running
// count, which tells where the list bound is first passed.
class Builder {
 public:
  // Example: ranges {3-5, 9-9}, add(6,8). lower_bound(6) finds 9-9; 3-5 ends at 5, and 5+1 >= 6,
  // so merging starts there. 3-5 folds in (lo 3, hi 8, count -3), then 9 <= 8+1 folds 9-9 in (hi
  // 9, count -1); 3-9 is inserted and count gains 7. Bounds are 64-bit so hi + 1 cannot wrap at
  // the largest uint32.
  void add(std::uint32_t start, std::uint32_t end, std::string_view piece) {
    std::uint64_t lo = start, hi = end;
    auto it = ranges_.lower_bound(start);
    if (it != ranges_.begin()) {
      auto prev = std::prev(it);
      if (std::uint64_t{prev->second} + 1 >= lo) it = prev;
    }
    while (it != ranges_.end() && std::uint64_t{it->first} <= hi + 1) {
      count_ -= std::uint64_t{it->second} - it->first + 1;
      lo = std::min<std::uint64_t>(lo, it->first);
      hi = std::max<std::uint64_t>(hi, it->second);
      it = ranges_.erase(it);
    }
    ranges_.emplace_hint(it, static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi));
    count_ += hi - lo + 1;
    // Only the first piece to push the count past the bound is kept; later pieces still merge
    // normally.
    if (!over_bound_ && count_ > kMaxSpecListSize) over_bound_ = std::string(piece);
  }

  const std::optional<std::string>& over_bound() const { return over_bound_; }

  SpecSet finish() const {
    std::vector<SpecSet::Interval> out(ranges_.begin(), ranges_.end());
    return SpecSet(std::move(out));
  }

 private:
  std::map<std::uint32_t, std::uint32_t> ranges_;
  std::uint64_t count_ = 0;
  std::optional<std::string> over_bound_;
};

enum class Slot { single, start, end };

// Reads one number of a piece; the error text depends on the kind of spec
// and on which number of the piece failed.
Result<std::uint32_t> read_number(Kind kind, Slot slot, std::string_view text, std::string_view piece) {
  // Node ids use parse_node_id_token and its own messages; the slot only shapes line_num errors.
  if (kind == Kind::node_id) return parse_node_id_token(text);
  if (auto v = text::parse_u32(text::trim(text))) return *v;
  switch (slot) {
    case Slot::single: return fail("invalid line_num " + in_quotes(piece));
    case Slot::start: return fail("invalid line_num range start in " + in_quotes(piece));
    case Slot::end: break;
  }
  return fail("invalid line_num range end in " + in_quotes(piece));
}

// Empty pieces, as from ",," or a trailing comma, are skipped without error.
Status parse_into(std::string_view spec, Kind kind, Builder& out) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = spec.find(',', pos);
    const std::string_view piece =
        text::trim(spec.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!piece.empty()) {
      // The piece splits at its first hyphen; each side is trimmed before parsing.
      const std::size_t hyphen = piece.find('-');
      if (hyphen == std::string_view::npos) {
        auto v = read_number(kind, Slot::single, piece, piece);
        if (!v) return fail(std::move(v.error()));
        out.add(*v, *v, piece);
      } else {
        auto start = read_number(kind, Slot::start, text::trim(piece.substr(0, hyphen)), piece);
        if (!start) return fail(std::move(start.error()));
        auto end = read_number(kind, Slot::end, text::trim(piece.substr(hyphen + 1)), piece);
        if (!end) return fail(std::move(end.error()));
        // A reversed range is refused; equal ends, as in "4-4", are accepted.
        if (*end < *start) {
          return fail((kind == Kind::node_id ? "invalid node_id range " : "invalid range ") + in_quotes(piece) +
                      ": start must be <= end");
        }
        out.add(*start, *end, piece);
      }
    }
    if (comma == std::string_view::npos) return ok();
    pos = comma + 1;
  }
}

Result<Builder> parse_all(std::span<const std::string_view> specs, Kind kind) {
  Builder b;
  for (std::string_view spec : specs) {
    if (auto st = parse_into(spec, kind, b); !st) return fail(std::move(st.error()));
  }
  return b;
}

// The bound is checked only after every spec has parsed, so a parse error anywhere is reported
// ahead of an over-bound piece.
Result<std::vector<std::uint32_t>> bounded_list(std::span<const std::string_view> specs, Kind kind) {
  auto b = parse_all(specs, kind);
  if (!b) return fail(std::move(b.error()));
  if (const auto& piece = b->over_bound()) {
    const std::string limit = std::to_string(kMaxSpecListSize);
    if (kind == Kind::node_id) return fail("invalid node_id range " + in_quotes(*piece) + ": more than " + limit + " ids");
    return fail("invalid range " + in_quotes(*piece) + ": more than " + limit + " line numbers");
  }
  return b->finish().to_list();
}

// No size bound here: the set stays as intervals, so a range of billions of numbers costs one
// entry.
Result<SpecSet> spec_set(std::span<const std::string_view> specs, Kind kind) {
  auto b = parse_all(specs, kind);
  if (!b) return fail(std::move(b.error()));
  return b->finish();
}

}  // namespace

// Example: ranges {2-4, 8-9}, v = 5: upper_bound lands on 8-9, its predecessor 2-4 ends at 4 < 5,
// so 5 is absent.
bool SpecSet::contains(std::uint32_t v) const {
  // First interval starting after v; its predecessor is the only candidate.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), v,
                             [](std::uint32_t x, const Interval& r) { return x < r.first; });
  return it != ranges_.begin() && std::prev(it)->second >= v;
}

// Summed in 64 bits because 0 to the largest uint32 holds 2^32 values, one more than uint32 can
// count.
std::uint64_t SpecSet::count() const {
  std::uint64_t n = 0;
  for (const auto& [lo, hi] : ranges_) n += std::uint64_t{hi} - lo + 1;
  return n;
}

std::vector<std::uint32_t> SpecSet::to_list() const {
  std::vector<std::uint32_t> out;
  out.reserve(static_cast<std::size_t>(count()));
  for (const auto& [lo, hi] : ranges_) {
    // A 64-bit counter lets the loop end when hi is the largest uint32.
    for (std::uint64_t v = lo; v <= hi; ++v) out.push_back(static_cast<std::uint32_t>(v));
  }
  return out;
}

Result<SpecSet> node_id_spec_set(std::span<const std::string_view> specs) { return spec_set(specs, Kind::node_id); }
Result<SpecSet> line_num_spec_set(std::span<const std::string_view> specs) { return spec_set(specs, Kind::line_num); }

// The single spec is passed as a one-element span over the parameter itself.
Result<std::vector<std::uint32_t>> parse_node_ids(std::string_view spec) {
  return bounded_list(std::span<const std::string_view>(&spec, 1), Kind::node_id);
}

Result<std::vector<std::uint32_t>> merge_node_id_specs(std::span<const std::string_view> specs) {
  return bounded_list(specs, Kind::node_id);
}

Result<std::vector<std::uint32_t>> merge_line_num_specs(std::span<const std::string_view> specs) {
  return bounded_list(specs, Kind::line_num);
}

}  // namespace velmora::pageindex
