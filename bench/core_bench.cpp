// Times core operations without any Python objects.
//   velmora_bench_core md_to_tree FILE...   (reads file names from stdin when none given)
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "pageindex/tree.hpp"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s md_to_tree [FILE...]\n", argv[0]);
    return 2;
  }
  const std::string what = argv[1];
  std::vector<std::string> paths;
  for (int i = 2; i < argc; ++i) paths.emplace_back(argv[i]);
  if (paths.empty()) {
    for (std::string line; std::getline(std::cin, line);) {
      if (!line.empty()) paths.push_back(line);
    }
  }
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  for (const auto& p : paths) {
    texts.push_back(slurp(p));
    bytes += texts.back().size();
  }
  if (what != "md_to_tree") {
    std::fprintf(stderr, "unknown benchmark %s\n", what.c_str());
    return 2;
  }
  const velmora::pageindex::PageIndexConfig config;
  double best = 1e300;
  std::size_t nodes = 0;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    nodes = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto r = velmora::pageindex::md_to_flat(texts[i], paths[i], config);
      nodes += r.nodes.size();
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, s);
  }
  std::printf("{\"files\": %zu, \"bytes\": %zu, \"seconds\": %.6f, \"top_nodes\": %zu}\n", texts.size(), bytes, best,
              nodes);
  return 0;
}
