#include "tokenizer/tokenizer.hpp"

#include "util/json.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <system_error>
#include <thread>

namespace velmora::tokenizer {
namespace {

// The defaults.
struct ConfigState {
  std::shared_mutex mutex;
  TiktokenConfig config;
  // config.allowed_special_none, readable without the lock.
  std::atomic<bool> ordinary{false};
};

// The built tokenizer; null until the first successful build. Encoders live
// for the whole process, so the state only holds which one is current, and
// a call may keep using the one it read while another call switches.
struct BpeState {
  std::atomic<const Encoder*> encoder{nullptr};
};

ConfigState& config_state() {
  static ConfigState state;
  return state;
}

BpeState& bpe_state() {
  static BpeState state;
  return state;
}

std::string unsupported(std::string_view name) {
  return "unsupported tiktoken encoding: " + std::string(name);
}

// Allocation failures and the like come back as errors, never as exceptions.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return fail(std::string("tokenizer internal error: ") + e.what());
  } catch (...) {
    return fail("tokenizer internal error");
  }
}

// Runs `use(encoder, mode)` with the current tokenizer, building it first if
// there is none. Takes no lock once one is built: small texts are counted by
// the hundred thousand.
template <class T, class Use>
Result<T> with_tokenizer(Use&& use) {
  if (!bpe_state().encoder.load(std::memory_order_acquire)) {
    if (auto st = refresh_bpe_cache(); !st) return fail(st.error());
  }
  const bool ordinary = config_state().ordinary.load(std::memory_order_acquire);
  const Encoder* encoder = bpe_state().encoder.load(std::memory_order_acquire);
  if (!encoder) return fail("tiktoken BPE not initialized");
  return use(*encoder, ordinary ? Mode::ordinary : Mode::special);
}

}  // namespace

TiktokenConfig config_snapshot() {
  std::shared_lock lock(config_state().mutex);
  return config_state().config;
}

void configure_and_refresh(TiktokenConfig config) {
  {
    std::unique_lock lock(config_state().mutex);
    config_state().config = std::move(config);
    config_state().ordinary.store(config_state().config.allowed_special_none, std::memory_order_release);
  }
  ignore(refresh_bpe_cache(), "the previous tokenizer stays in use; the next encode reports the error");
}

Status refresh_bpe_cache() {
  return guarded([]() -> Status {
    std::string name;
    {
      std::shared_lock lock(config_state().mutex);
      name = config_state().config.encoding;
    }
    const auto id = encoding_from_name(name);
    if (!id) return fail(unsupported(name));
    auto encoder = Encoder::get(*id);
    if (!encoder) return fail(encoder.error());
    bpe_state().encoder.store(*encoder, std::memory_order_release);
    return ok();
  });
}

Result<std::vector<std::uint32_t>> encode(std::string_view text) {
  return guarded([&] {
    return with_tokenizer<std::vector<std::uint32_t>>([&](const Encoder& e, Mode mode) {
      std::vector<std::uint32_t> ids;
      ids.reserve(text.size() / 4 + 1);
      e.encode(text, mode, ids);
      return ids;
    });
  });
}

Result<std::uint64_t> count_tokens(std::string_view text) {
  return guarded([&] {
    return with_tokenizer<std::uint64_t>([&](const Encoder& e, Mode mode) { return e.count(text, mode); });
  });
}

namespace {

// A batch is spread over the cores once it holds this much text per thread:
// starting a thread costs tens of microseconds, counting this much about a
// millisecond.
constexpr std::size_t kBytesPerThread = std::size_t{256} << 10;

// Counts texts[i] into counts[i] on up to `threads` threads (the caller's
// among them). Texts are handed out one at a time, so a long text does not
// hold up the rest. An internal failure is kept for the lowest index it hit,
// the one a count in order would have stopped at.
Status count_spread(const Encoder& e, Mode mode, std::span<const std::string_view> texts,
                    std::vector<std::uint64_t>& counts, unsigned threads) {
  std::atomic<std::size_t> next{0};
  std::mutex error_mutex;
  std::size_t error_at = texts.size();
  std::string error;
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < texts.size();) {
      try {
        counts[i] = e.count(texts[i], mode);
      } catch (const std::exception& ex) {
        std::lock_guard lock(error_mutex);
        if (i < error_at) error_at = i, error = std::string("tokenizer internal error: ") + ex.what();
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the ones running finish the batch
      }
    }
    work();
  }
  if (error_at < texts.size()) return fail(error);
  return ok();
}

}  // namespace

Result<std::vector<std::uint64_t>> count_tokens_batch(std::span<const std::string_view> texts) {
  return guarded([&]() -> Result<std::vector<std::uint64_t>> {
    if (texts.empty()) return std::vector<std::uint64_t>{};
    std::size_t bytes = 0;
    for (const std::string_view text : texts) bytes += text.size();
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned threads = static_cast<unsigned>(
        std::min<std::size_t>({cores, texts.size(), 1 + bytes / kBytesPerThread}));
    return with_tokenizer<std::vector<std::uint64_t>>(
        [&](const Encoder& e, Mode mode) -> Result<std::vector<std::uint64_t>> {
          std::vector<std::uint64_t> counts(texts.size());
          if (auto st = count_spread(e, mode, texts, counts, threads); !st) return fail(st.error());
          return counts;
        });
  });
}

Result<std::uint64_t> count_json_tokens(const Json& value) {
  return guarded([&]() -> Result<std::uint64_t> {
    std::string text;
    text.reserve(128);
    try {
      json::write_compact(value, text);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    return count_tokens(text);
  });
}

Result<const Encoder*> encoder_for(std::string_view encoding) {
  return guarded([&]() -> Result<const Encoder*> {
    const auto id = encoding_from_name(encoding);
    if (!id) return fail(unsupported(encoding));
    return Encoder::get(*id);
  });
}

Result<std::vector<std::uint32_t>> encode_with(std::string_view encoding, std::string_view text,
                                               Mode mode, Splitter splitter) {
  return guarded([&]() -> Result<std::vector<std::uint32_t>> {
    auto e = encoder_for(encoding);
    if (!e) return fail(e.error());
    return (*e)->encode(text, mode, splitter);
  });
}

Result<std::uint64_t> count_with(std::string_view encoding, std::string_view text, Mode mode,
                                 Splitter splitter) {
  return guarded([&]() -> Result<std::uint64_t> {
    auto e = encoder_for(encoding);
    if (!e) return fail(e.error());
    return (*e)->count(text, mode, splitter);
  });
}

Result<std::vector<Piece>> split_with(std::string_view encoding, std::string_view text,
                                      Splitter splitter) {
  return guarded([&]() -> Result<std::vector<Piece>> {
    auto e = encoder_for(encoding);
    if (!e) return fail(e.error());
    return (*e)->split(text, splitter);
  });
}

}  // namespace velmora::tokenizer
