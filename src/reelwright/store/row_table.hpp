#pragma once
// A small number per clip row id, for what is kept in memory beside the catalogue. SQLite
// gives row ids out in order, so pages of consecutive ids hold each value in 4 bytes where a
// hash map node costs about 50; row ids beyond the paged range go to a map.

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

namespace reelwright {

class RowTable {
 public:
  static constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t PAGE_ROWS = 1024;
  static constexpr std::int64_t PAGED_ROWIDS = std::int64_t(1) << 26;

  // The row's value, or NONE.
  std::uint32_t find(std::int64_t rowid) const {
    if (rowid <= 0 || rowid >= PAGED_ROWIDS) {
      auto it = others_.find(rowid);
      return it == others_.end() ? NONE : it->second;
    }
    const auto page = static_cast<std::size_t>(rowid) / PAGE_ROWS;
    if (page >= pages_.size() || !pages_[page]) return NONE;
    return (*pages_[page])[static_cast<std::size_t>(rowid) % PAGE_ROWS];
  }

  // Sets the row's value (not NONE).
  void set(std::int64_t rowid, std::uint32_t value) {
    if (rowid <= 0 || rowid >= PAGED_ROWIDS) {
      if (others_.insert_or_assign(rowid, value).second) ++size_;
      return;
    }
    const auto page = static_cast<std::size_t>(rowid) / PAGE_ROWS;
    if (page >= pages_.size()) pages_.resize(page + 1);
    if (!pages_[page]) {
      pages_[page] = std::make_unique<Page>();
      pages_[page]->fill(NONE);
    }
    std::uint32_t& slot = (*pages_[page])[static_cast<std::size_t>(rowid) % PAGE_ROWS];
    if (slot == NONE) ++size_;
    slot = value;
  }

  // Forgets the row; its value, or NONE when it had none.
  std::uint32_t erase(std::int64_t rowid) {
    std::uint32_t old = find(rowid);
    if (old == NONE) return NONE;
    --size_;
    if (rowid <= 0 || rowid >= PAGED_ROWIDS)
      others_.erase(rowid);
    else
      (*pages_[static_cast<std::size_t>(rowid) / PAGE_ROWS])[static_cast<std::size_t>(rowid) % PAGE_ROWS] = NONE;
    return old;
  }

  void clear() {
    pages_.clear();
    others_.clear();
    size_ = 0;
  }
  std::size_t size() const { return size_; }

 private:
  using Page = std::array<std::uint32_t, PAGE_ROWS>;
  std::vector<std::unique_ptr<Page>> pages_;  // by rowid / PAGE_ROWS; null: no row in it
  std::unordered_map<std::int64_t, std::uint32_t> others_;
  std::size_t size_ = 0;
};

}  // namespace reelwright
