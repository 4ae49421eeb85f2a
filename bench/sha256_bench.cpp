// SHA-256 of catalog content as the module computes it (content_hash_bytes,
// libcrypto linked as the module links it) beside OpenSSL's EVP_Digest, side
// by side in one run: CPU time, best of 5, 256 MB of bytes.
//   cmake -S . -B build/release -DVELMORA_BUILD_BENCH=ON && cmake --build build/release --target velmora_bench_sha256
//   build/release/velmora_bench_sha256   (the tree scripts/install.sh built)
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include "cache/skills_registry.hpp"

namespace {

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

}  // namespace

int main() {
  std::string data(std::size_t{256} << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
  double ours = 1e9, evp = 1e9;
  std::string hex;
  for (int round = 0; round < 5; ++round) {
    double t = cpu_seconds();
    hex = velmora::cache::content_hash_bytes(data);
    ours = std::min(ours, cpu_seconds() - t);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    t = cpu_seconds();
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    evp = std::min(evp, cpu_seconds() - t);
  }
  const double gb = data.size() / 1e9;
  std::printf("content_hash_bytes %.2f GB/s   EVP_Digest %.2f GB/s   (EVP time / ours %.2f)  %s...\n",
              gb / ours, gb / evp, evp / ours, hex.substr(0, 16).c_str());
}
