#pragma once
// The pairs of a long piece waiting to be joined, in one bucket per rank.
//
// A thread keeps one queue from piece to piece. Its rank-to-bucket index
// spans every rank and a whole merge leaves it empty again, so a piece pays
// only for the ranks it meets, and a piece of a few hundred bytes costs
// about what a megabyte does per byte. The ranks that have a bucket are bits
// in a bitmap with a summary word per 64 of its words. Ranks come out in
// rising order, so a cursor that only moves forward finds each next one.
// Buckets are reused, and what they hold between merges is bounded.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::tokenizer {

class RankQueue {
 public:
  // Entries the buckets may keep room for between merges; past this they
  // are let go (4 bytes an entry).
  static constexpr std::size_t kKeepEntries = std::size_t{1} << 16;

  // Readies the queue for a merge with ranks up to max_rank.
  void begin(std::uint32_t max_rank) {
    const std::size_t ranks = std::size_t{max_rank} + 1;
    if (dirty_ || bucket_of_.size() < ranks) {
      // First use, a larger rank space, or a merge cut short (an exception):
      // start again. dirty_ stays set until the index is whole.
      dirty_ = true;
      bucket_of_.assign(std::max(ranks, bucket_of_.size()), kNone);
      bits_.assign((bucket_of_.size() + 63) / 64, 0);
      summary_.assign((bits_.size() + 63) / 64, 0);
      for (auto& b : buckets_) b.clear();
      spare_.clear();
      for (std::uint32_t b = 0; b < buckets_.size(); ++b) spare_.push_back(b);
      early_.clear();
    }
    dirty_ = true;
    cursor_ = 0;
  }

  // Queues the pair starting at `at`, of rank r, which must be above the
  // last rank taken.
  [[gnu::always_inline]] void push(std::uint32_t r, std::uint32_t at) {
    std::uint32_t b = bucket_of_[r];
    if (b == kNone) {
      if (spare_.empty()) {
        b = static_cast<std::uint32_t>(buckets_.size());
        buckets_.emplace_back();
      } else {
        b = spare_.back();
        spare_.pop_back();
      }
      bucket_of_[r] = b;
      bits_[r >> 6] |= std::uint64_t{1} << (r & 63);
      summary_[r >> 12] |= std::uint64_t{1} << (r >> 6 & 63);
    }
    std::vector<std::uint32_t>& bucket = buckets_[b];
    const std::size_t room = bucket.capacity();
    bucket.push_back(at);
    bucket_room_ += bucket.capacity() - room;
  }

  // Moves the bucket of the lowest queued rank into work(), sorted by
  // start, and its rank into r; false when none is left.
  [[gnu::always_inline]] bool take(std::uint32_t& r) {
    std::size_t w = cursor_ >> 6;
    std::uint64_t word = w < bits_.size() ? bits_[w] & (~std::uint64_t{0} << (cursor_ & 63)) : 0;
    while (word == 0) {
      // The next word with a bit, from the summary.
      std::size_t s = (w + 1) >> 6;
      if (s >= summary_.size()) return false;
      std::uint64_t sw = summary_[s] & (~std::uint64_t{0} << ((w + 1) & 63));
      while (sw == 0) {
        if (++s == summary_.size()) return false;
        sw = summary_[s];
      }
      w = s * 64 + static_cast<std::size_t>(std::countr_zero(sw));
      word = bits_[w];
    }
    r = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
    cursor_ = std::size_t{r} + 1;
    bits_[w] &= ~(std::uint64_t{1} << (r & 63));
    if (bits_[w] == 0) summary_[w >> 6] &= ~(std::uint64_t{1} << (w & 63));
    const std::uint32_t b = bucket_of_[r];
    bucket_of_[r] = kNone;
    // The bucket's storage becomes work_, and work_'s goes back to the
    // bucket, which waits in spare_ for the next rank.
    work_.swap(buckets_[b]);
    buckets_[b].clear();
    spare_.push_back(b);
    if (!std::is_sorted(work_.begin(), work_.end())) std::sort(work_.begin(), work_.end());
    return true;
  }

  const std::vector<std::uint32_t>& work() const { return work_; }

  // Pairs of rank at or below the one being worked: a min-heap of
  // (rank << 32 | start), kept here for its storage.
  std::vector<std::uint64_t>& early() { return early_; }

  // Ends a whole merge: the queue is empty. If its buckets hold room for
  // more than kKeepEntries entries, all of it is let go.
  void end() {
    if (held_entries() > kKeepEntries) {
      std::vector<std::vector<std::uint32_t>>().swap(buckets_);
      std::vector<std::uint32_t>().swap(spare_);
      std::vector<std::uint32_t>().swap(work_);
      std::vector<std::uint64_t>().swap(early_);
      bucket_room_ = 0;
    }
    dirty_ = false;
  }

  // Room the buckets, the work list and the early heap keep, in entries
  // (an early entry counts twice).
  std::size_t held_entries() const {
    return bucket_room_ + 2 * early_.capacity() + spare_.capacity() +
           buckets_.capacity() * sizeof(buckets_[0]) / sizeof(std::uint32_t);
  }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  std::vector<std::uint32_t> bucket_of_;  // per rank: its bucket, or kNone
  std::vector<std::uint64_t> bits_;       // per rank: whether it has a bucket
  std::vector<std::uint64_t> summary_;    // per word of bits_: whether it is not zero
  std::vector<std::vector<std::uint32_t>> buckets_;
  std::vector<std::uint32_t> spare_;      // buckets not in use
  std::vector<std::uint32_t> work_;       // the bucket being worked
  std::vector<std::uint64_t> early_;
  // Room in buckets_ and work_ together: taking a bucket swaps the storage
  // of the two, so only a push changes it.
  std::size_t bucket_room_ = 0;
  std::size_t cursor_ = 0;                // no bucket below this rank
  bool dirty_ = false;                    // a merge is under way, or was cut short
};

}  // namespace velmora::tokenizer
