// Node files made from structures that a Markdown build never produces (odd
// node ids, line numbers and bodies), and the page index's "chunks" stripping.
#include <gtest/gtest.h>

#include <string>

#include "pageindex/cache_layout.hpp"
#include "pageindex/decompose.hpp"

namespace velmora::pageindex {
namespace {

SkillsIndex decompose(const char* structure_text) {
  SkillsIndex index;
  SkillDocument doc;
  doc.id = "git";
  decompose_page_index(index, doc, Json::parse(structure_text));
  return index;
}

TEST(NodeFiles, HeadingBodies) {
  // An empty "text" falls back to "# " plus the title, and a non-empty one is used as is with the
  // title ignored. A non-string text with no title gives "# " and a newline.
  auto index = decompose(R"([
    {"node_id": 3, "line_num": 10, "title": "Git", "text": ""},
    {"node_id": 4, "line_num": 11, "title": "Ignored", "text": "## Own text"},
    {"node_id": 5, "line_num": 12, "text": 7}
  ])");
  // Token counts under the default encoding (cl100k_base).
  EXPECT_EQ(index.files.at("nodes/n3.md"), "---\ndoc_id: git\nnode_id: 3\nline_num: 10\ntoken_count: 3\n---\n# Git\n");
  EXPECT_EQ(index.files.at("nodes/n4.md"),
            "---\ndoc_id: git\nnode_id: 4\nline_num: 11\ntoken_count: 3\n---\n## Own text");
  EXPECT_EQ(index.files.at("nodes/n5.md"), "---\ndoc_id: git\nnode_id: 5\nline_num: 12\ntoken_count: 2\n---\n# \n");
  // The index also holds nodes/page_index.json beside the node files.
  EXPECT_TRUE(index.files.count("nodes/page_index.json"));
}

TEST(NodeFiles, PrefixNodesKeepTheirTextEvenWhenEmpty) {
  auto index = decompose(R"([
    {"kind": "frontmatter", "node_id": 0, "line_num": 1, "text": "", "title": "never"},
    {"kind": "preamble", "node_id": 1, "line_num": 2}
  ])");
  // Frontmatter and preamble nodes get no heading fallback: an empty or missing text gives an
  // empty body, and the title is unused.
  EXPECT_EQ(index.files.at("nodes/n0.md"), "---\ndoc_id: git\nnode_id: 0\nline_num: 1\ntoken_count: 1\n---\n");
  EXPECT_EQ(index.files.at("nodes/n1.md"), "---\ndoc_id: git\nnode_id: 1\nline_num: 2\ntoken_count: 1\n---\n");
}

TEST(NodeFiles, ReadingIdsAndLineNumbers) {
  struct Case {
    const char* node;
    const char* key;
    const char* file;
  };
  // A string id is trimmed and may carry "+" and leading zeros, but a fractional, negative,
  // non-numeric or above-2^32-1 id becomes 0. line_num must be a non-negative JSON integer: 12.5,
  // "12" and -1 all become 0, while 2^64-1 is kept.
  const Case cases[] = {
      {R"({"node_id": " 7 ", "line_num": 12.5, "text": "x"})", "nodes/n7.md",
       "---\ndoc_id: git\nnode_id: 7\nline_num: 0\ntoken_count: 1\n---\nx"},
      {R"({"node_id": "+0007", "line_num": "12", "text": "x"})", "nodes/n7.md",
       "---\ndoc_id: git\nnode_id: 7\nline_num: 0\ntoken_count: 1\n---\nx"},
      {R"({"node_id": "seven", "line_num": 3, "text": "x"})", "nodes/n0.md",
       "---\ndoc_id: git\nnode_id: 0\nline_num: 3\ntoken_count: 1\n---\nx"},
      {R"({"node_id": -3, "line_num": -1, "text": "x"})", "nodes/n0.md",
       "---\ndoc_id: git\nnode_id: 0\nline_num: 0\ntoken_count: 1\n---\nx"},
      {R"({"node_id": 4294967296, "text": "x"})", "nodes/n0.md",
       "---\ndoc_id: git\nnode_id: 0\nline_num: 0\ntoken_count: 1\n---\nx"},
      {R"({"node_id": "4294967296", "text": "x"})", "nodes/n0.md",
       "---\ndoc_id: git\nnode_id: 0\nline_num: 0\ntoken_count: 1\n---\nx"},
      {R"({"node_id": 4294967295, "line_num": 18446744073709551615, "text": "x"})", "nodes/n4294967295.md",
       "---\ndoc_id: git\nnode_id: 4294967295\nline_num: 18446744073709551615\ntoken_count: 1\n---\nx"},
      {R"({"node_id": 2.0, "text": "x"})", "nodes/n0.md",
       "---\ndoc_id: git\nnode_id: 0\nline_num: 0\ntoken_count: 1\n---\nx"},
  };
  for (const Case& c : cases) {
    auto index = decompose(c.node);
    // Each single node yields exactly two files: its node file and nodes/page_index.json.
    ASSERT_EQ(index.files.size(), 2u) << c.node;
    ASSERT_TRUE(index.files.count(c.key)) << c.node;
    EXPECT_EQ(index.files.at(c.key), c.file) << c.node;
  }
}

TEST(NodeFiles, PreOrderAndTheLastNodeOfAnIdWins) {
  auto index = decompose(R"([
    {"kind": "frontmatter", "node_id": 0, "line_num": 1, "text": "---\na: 1\n---"},
    5, "skip", [{"line_num": 2, "title": "A", "text": "# A", "nodes": [
      {"line_num": 3, "title": "B", "text": "## B"},
      {"line_num": 4, "title": "C", "text": "## C", "nodes": "not a list"}]}],
    {"line_num": 5, "title": "D", "text": "# D", "nodes": []}
  ])");
  // Every heading without an id is node 0; D comes last in pre-order.
  EXPECT_EQ(index.files.size(), 2u);
  EXPECT_EQ(index.files.at("nodes/n0.md"), "---\ndoc_id: git\nnode_id: 0\nline_num: 5\ntoken_count: 2\n---\n# D");
}

TEST(PageIndexJson, ChunksAreStrippedAtEveryDepth) {
  SkillDocument doc;
  doc.id = "d";
  doc.structure = Json::parse(R"([
    {"chunks": [1], "title": "A", "extra": {"chunks": 1}, "nodes": [
      {"chunks": {}, "title": "B", "nodes": [{"chunks": null, "title": "C"}]}]},
    {"title": "D", "nodes": {"chunks": 1}},
    "loose"
  ])");
  const Json page_index = build_page_index_json_value(doc);
  // "chunks" goes from every node object reached through arrays and "nodes", but stays inside
  // other members such as "extra". D loses its non-array "nodes", and the loose string passes
  // through.
  EXPECT_EQ(page_index.at("structure"), Json::parse(R"([
    {"title": "A", "extra": {"chunks": 1}, "nodes": [{"title": "B", "nodes": [{"title": "C"}]}]},
    {"title": "D"},
    "loose"
  ])"));
  EXPECT_EQ(page_index.at("id"), "d");
  // A value that is neither object nor array comes back unchanged.
  EXPECT_EQ(strip_chunks_from_structure(Json(5)), Json(5));
}

}  // namespace
}  // namespace velmora::pageindex
