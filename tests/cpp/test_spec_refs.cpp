// What Python never sees directly: the node-id token and reading rules as the
// catalog code uses them, and the list forms of the spec functions.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "pageindex/node_id.hpp"
#include "pageindex/spec_refs.hpp"

namespace velmora::pageindex {
namespace {

using Ids = std::vector<std::uint32_t>;

// Checks the readers of node ids and line numbers on raw tokens and JSON values. It also checks
// the merge functions, which expand several range specs into one sorted, de-duplicated list
// bounded at one million distinct numbers, and the spec sets, which keep merged intervals instead
// of expanding them. Failures come back through error() with the offending text quoted.
TEST(NodeId, TokenQuotesItsInputUntrimmed) {
  EXPECT_EQ(parse_node_id_token(" 7\t").value(), 7u);
  EXPECT_EQ(parse_node_id_token("+0007").value(), 7u);
  EXPECT_EQ(parse_node_id_token(" x ").error(), "invalid node_id ' x '");
  EXPECT_EQ(parse_node_id_token("4294967296").error(), "invalid node_id '4294967296'");
}

TEST(NodeId, ReadingRules) {
  auto node = [](Json id) { return Json{{"node_id", std::move(id)}, {"line_num", 12}}; };
  // Only strings are trimmed and parsed, and a number must be an unsigned JSON integer up to
  // 2^32-1. So 3.0, -1 and 2^32 give 0, as do null, arrays, a missing key and a non-object node.
  EXPECT_EQ(read_node_id(node(" 0003 ")), 3u);
  EXPECT_EQ(read_node_id(node(4294967295u)), 4294967295u);
  for (const Json& bad : {Json("abc"), Json(3.0), Json(-1), Json(4294967296u), Json(nullptr), Json::array()}) {
    EXPECT_EQ(read_node_id(node(bad)), 0u) << bad.dump();
  }
  EXPECT_EQ(read_node_id(Json::object()), 0u);
  EXPECT_EQ(read_node_id(Json(5)), 0u);
  EXPECT_EQ(read_line_num(node(1)), 12u);
  // line_num is taken only from a JSON integer; its string and float forms give 0.
  EXPECT_EQ(read_line_num(Json{{"line_num", "12"}}), 0u);
  EXPECT_EQ(read_line_num(Json{{"line_num", 12.0}}), 0u);
}

TEST(SpecLists, MergeAcrossSpecs) {
  const std::string_view specs[] = {"1-3", "2,9"};
  // "1-3" and "2,9" merge to 1, 2, 3, 9, with the shared 2 kept once.
  EXPECT_EQ(merge_node_id_specs(specs).value(), (Ids{1, 2, 3, 9}));
  EXPECT_EQ(merge_line_num_specs(specs).value(), (Ids{1, 2, 3, 9}));
  EXPECT_EQ(merge_line_num_specs({}).value(), Ids{});
  const std::string_view empty[] = {""};
  EXPECT_EQ(merge_node_id_specs(empty).value(), Ids{});
}

TEST(SpecLists, FirstBadSpecWins) {
  const std::string_view specs[] = {"1", "4-x", "y"};
  // Only the first bad spec is reported, so "y" is never reached. The node-id error quotes the bad
  // token, and the line-number error quotes the whole spec.
  EXPECT_EQ(merge_node_id_specs(specs).error(), "invalid node_id 'x'");
  EXPECT_EQ(merge_line_num_specs(specs).error(), "invalid line_num range end in '4-x'");
}

TEST(SpecLists, BoundOnMergedSize) {
  const std::string_view wide[] = {"7", "0-4294967295"};
  EXPECT_EQ(merge_line_num_specs(wide).error(), "invalid range '0-4294967295': more than 1000000 line numbers");
  EXPECT_EQ(merge_node_id_specs(wide).error(), "invalid node_id range '0-4294967295': more than 1000000 ids");
  // The bound counts distinct numbers, across specs.
  const std::string_view overlapping[] = {"0-999999", "5-999999", "999999"};
  // "0-999999" alone is exactly one million numbers, and the overlapping specs add none.
  EXPECT_EQ(merge_line_num_specs(overlapping).value().size(), 1000000u);
  const std::string_view split[] = {"0-499999", "500000-999999", "1000000"};
  // The two halves reach one million, so "1000000" is one too many and is the spec the error
  // names.
  EXPECT_EQ(merge_line_num_specs(split).error(), "invalid range '1000000': more than 1000000 line numbers");
}

TEST(SpecSets, MembershipWithoutExpansion) {
  const std::string_view specs[] = {"4294967290-4294967295, 0-10", "12, 11"};
  const SpecSet set = node_id_spec_set(specs).value();
  // 0-10, 11 and 12 join into one interval of 13 numbers, and with the 6 from 4294967290 to
  // 4294967295 that makes 19.
  EXPECT_EQ(set.intervals().size(), 2u);  // 0-12 merged, top range apart
  EXPECT_EQ(set.count(), 19u);
  EXPECT_TRUE(set.contains(0) && set.contains(12) && set.contains(4294967295u));
  EXPECT_FALSE(set.contains(13) || set.contains(4294967289u));
  EXPECT_TRUE(line_num_spec_set({}).value().empty());
}

TEST(SpecRefs, OwnedViews) {
  OwnedSpecRefs refs{{"1", "2-3"}, {"7"}};
  EXPECT_EQ(refs.line_refs(), (std::vector<std::string_view>{"1", "2-3"}));
  EXPECT_EQ(refs.node_refs(), (std::vector<std::string_view>{"7"}));
}

}  // namespace
}  // namespace velmora::pageindex
