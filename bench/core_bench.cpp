// Times core operations without any Python objects.
//   velmora_bench_core md_to_tree FILE...   (reads file names from stdin when none given)
//   velmora_bench_core count_tokens[:ENCODING] FILE...
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "pageindex/tree.hpp"
#include "tokenizer/tokenizer.hpp"

namespace {

// Reads the file in binary mode. A file that cannot be opened gives an empty text and adds no
// bytes; the run continues.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Measures CPU time of the calling thread only, so time spent in other threads or blocked on I/O
// does not count.
double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Counts with special tokens allowed, fed per file, as one text and in
// 200-byte pieces; best of five rounds of this thread's CPU time.
int count_tokens_bench(const std::string& encoding, const std::vector<std::string>& texts, std::size_t bytes) {
  namespace tk = velmora::tokenizer;
  auto e = tk::encoder_for(encoding);
  // An encoding name the tokenizer does not know ends the benchmark with exit status 2, the same
  // status as a usage error.
  if (!e) {
    std::fprintf(stderr, "%s\n", e.error().c_str());
    return 2;
  }
  const tk::Encoder& enc = **e;
  std::string whole;
  // The files are joined with no separator. Tokens can merge across a file boundary, so the "one
  // text" count may differ from the "per file" count.
  for (const auto& t : texts) whole += t;
  std::vector<std::string_view> pieces;
  // The pieces are views into `whole`, which must outlive them. substr clamps the last piece: 450
  // bytes gives pieces of 200, 200 and 50.
  for (std::size_t i = 0; i < whole.size(); i += 200) pieces.push_back(std::string_view(whole).substr(i, 200));
  // Keeps the fastest of five rounds. The token count shown is from the last round. All three
  // feeds cover the same `bytes`, so their rates compare directly: 50,000,000 bytes in 0.25 s
  // prints 200.0 MB/s.
  const auto run = [&](const char* label, auto&& feed) {
    double best = 1e300;
    std::uint64_t n = 0;
    for (int round = 0; round < 5; ++round) {
      const double t0 = thread_cpu_seconds();
      n = feed();
      best = std::min(best, thread_cpu_seconds() - t0);
    }
    std::printf("  %-16s %8.1f MB/s  %llu tokens\n", label, static_cast<double>(bytes) / 1e6 / best,
                static_cast<unsigned long long>(n));
  };
  std::printf("%s, %zu bytes\n", encoding.c_str(), bytes);
  run("per file", [&] {
    std::uint64_t n = 0;
    for (const auto& t : texts) n += enc.count(t, tk::Mode::special);
    return n;
  });
  run("one text", [&] { return enc.count(whole, tk::Mode::special); });
  run("200-byte pieces", [&] {
    std::uint64_t n = 0;
    for (const auto& t : pieces) n += enc.count(t, tk::Mode::special);
    return n;
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s md_to_tree|count_tokens[:ENCODING] [FILE...]\n", argv[0]);
    return 2;
  }
  const std::string what = argv[1];
  std::vector<std::string> paths;
  for (int i = 2; i < argc; ++i) paths.emplace_back(argv[i]);
  if (paths.empty()) {
    // With no file arguments, each non-empty line of stdin names a file.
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
  if (what.starts_with("count_tokens")) {
    // The name after "count_tokens:" starts at index 13. "count_tokens:o200k_base" selects
    // o200k_base; "count_tokens" and "count_tokens:" both use cl100k_base.
    return count_tokens_bench(what.size() > 13 ? what.substr(13) : "cl100k_base", texts, bytes);
  }
  if (what != "md_to_tree") {
    std::fprintf(stderr, "unknown benchmark %s\n", what.c_str());
    return 2;
  }
  const velmora::pageindex::PageIndexConfig config;
  double best = 1e300;
  std::size_t nodes = 0;
  // Best of five rounds of this thread's CPU time; each result is dropped at once.
  for (int round = 0; round < 5; ++round) {
    const double t0 = thread_cpu_seconds();
    // Reset on each round, so the printed count is for one pass over the files.
    nodes = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // texts[i] was read from paths[i], because both vectors were filled in the same order.
      auto r = velmora::pageindex::md_to_flat(texts[i], paths[i], config);
      nodes += r.nodes.size();
    }
    best = std::min(best, thread_cpu_seconds() - t0);
  }
  std::printf("{\"files\": %zu, \"bytes\": %zu, \"seconds\": %.6f, \"top_nodes\": %zu}\n", texts.size(), bytes, best,
              nodes);
  return 0;
}
