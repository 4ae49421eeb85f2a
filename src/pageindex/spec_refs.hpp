#pragma once
// Node-id and line-number spec strings ("5-7", "3,8", "12"): pieces split at
// commas, each a number or a range "a-b", merged into ascending, duplicate-free
// sets.
//
// Ranges are never expanded for matching: a SpecSet holds sorted, disjoint
// intervals and answers membership by binary search, so "0-4294967295" costs
// two numbers. Only the functions that must hand back an explicit list expand
// it, and they refuse a result of more than kMaxSpecListSize numbers with
//   "invalid node_id range '{}': more than 1000000 ids"        (node ids)
//   "invalid range '{}': more than 1000000 line numbers"       (line numbers)
// naming the trimmed piece at which the merged total first passes the bound.
// That check runs only after every spec has parsed, so the grammar errors
// keep their precedence.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace velmora::pageindex {

inline constexpr std::uint64_t kMaxSpecListSize = 1'000'000;

class SpecSet {
 public:
  using Interval = std::pair<std::uint32_t, std::uint32_t>;  // inclusive

  SpecSet() = default;
  explicit SpecSet(std::vector<Interval> sorted_disjoint) : ranges_(std::move(sorted_disjoint)) {}

  bool empty() const { return ranges_.empty(); }
  bool contains(std::uint32_t v) const;
  std::uint64_t count() const;
  // Every member in ascending order; callers bound count() first.
  std::vector<std::uint32_t> to_list() const;
  const std::vector<Interval>& intervals() const { return ranges_; }

 private:
  std::vector<Interval> ranges_;
};

// Membership forms: the union of all specs, first error (in spec order, piece
// by piece) returned unchanged.
Result<SpecSet> node_id_spec_set(std::span<const std::string_view> specs);
Result<SpecSet> line_num_spec_set(std::span<const std::string_view> specs);

// List forms (bounded, see above).
Result<std::vector<std::uint32_t>> parse_node_ids(std::string_view spec);
Result<std::vector<std::uint32_t>> merge_node_id_specs(std::span<const std::string_view> specs);
Result<std::vector<std::uint32_t>> merge_line_num_specs(std::span<const std::string_view> specs);

// The spec lists of one request, owned; an absent list is empty.
struct OwnedSpecRefs {
  std::vector<std::string> line_num_specs;
  std::vector<std::string> node_id_specs;

  std::vector<std::string_view> line_refs() const { return {line_num_specs.begin(), line_num_specs.end()}; }
  std::vector<std::string_view> node_refs() const { return {node_id_specs.begin(), node_id_specs.end()}; }
};

}  // namespace velmora::pageindex
