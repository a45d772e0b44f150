// The small tables kept in memory beside the catalogue: values by clip row id, and the half
// floats of the vector block in pages of their own.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>

#include "reelwright/store/row_table.hpp"
#include "reelwright/store/search_index.hpp"

namespace reelwright {
namespace {

TEST(RowTable, HoldsOneValuePerRowInPagesAndBeyondThem) {
  // Row ids at page edges, past the paged range, and ids SQLite never gives but a table may hold.
  const std::int64_t rows[] = {1,  1023, 1024, 1025, 5000, RowTable::PAGED_ROWIDS - 1, RowTable::PAGED_ROWIDS,
                               0, -7,   std::numeric_limits<std::int64_t>::max()};
  RowTable table;
  std::uint32_t value = 10;
  for (std::int64_t row : rows) table.set(row, value++);
  EXPECT_EQ(table.size(), std::size(rows));
  value = 10;
  for (std::int64_t row : rows) EXPECT_EQ(table.find(row), value++) << row;
  for (std::int64_t absent : {std::int64_t(2), std::int64_t(1022), std::int64_t(2048), RowTable::PAGED_ROWIDS + 1,
                              std::int64_t(-1)})
    EXPECT_EQ(table.find(absent), RowTable::NONE) << absent;

  // Setting a row again replaces its value and keeps the count; erasing gives the value back once.
  for (std::int64_t row : {std::int64_t(1024), RowTable::PAGED_ROWIDS}) {
    SCOPED_TRACE(row);
    const std::size_t size = table.size();
    table.set(row, 99);
    EXPECT_EQ(table.size(), size);
    EXPECT_EQ(table.find(row), 99u);
    EXPECT_EQ(table.erase(row), 99u);
    EXPECT_EQ(table.size(), size - 1);
    EXPECT_EQ(table.erase(row), RowTable::NONE);
    EXPECT_EQ(table.find(row), RowTable::NONE);
  }
  EXPECT_EQ(table.size(), std::size(rows) - 2);
  EXPECT_EQ(table.find(1023), 11u) << "a neighbour in the same page stays";
  EXPECT_EQ(table.find(1025), 13u);

  table.clear();
  EXPECT_EQ(table.size(), 0u);
  for (std::int64_t row : rows) EXPECT_EQ(table.find(row), RowTable::NONE) << row;
}

TEST(HalfValues, CopiesGrowsAndKeepsValues) {
  HalfValues values(8);
  values.resize(5);
  for (std::size_t i = 0; i < 5; ++i) values[i] = static_cast<std::uint16_t>(100 + i);

  // A copy made for a change is its own: writing to it leaves the shared original as it was.
  HalfValues copy(values);
  EXPECT_EQ(copy.capacity(), 8u);
  ASSERT_EQ(copy.size(), 5u);
  copy[0] = 7;
  EXPECT_EQ(values[0], 100);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(copy[i], values[i]);

  // Past the capacity the values move to larger pages and stay; new ones are zero, also
  // where a shrunk tail held values before.
  copy.resize(3);
  copy.resize(5000);
  EXPECT_GE(copy.capacity(), 5000u);
  EXPECT_EQ(copy[0], 7);
  EXPECT_EQ(copy[2], 102);
  EXPECT_EQ(copy[3], 0);
  EXPECT_EQ(copy[4999], 0);

  HalfValues moved(std::move(copy));
  EXPECT_EQ(moved.size(), 5000u);
  EXPECT_EQ(moved[2], 102);
  EXPECT_EQ(copy.size(), 0u);
  EXPECT_EQ(copy.data(), nullptr);

  HalfValues none;
  HalfValues none_copy(none);
  EXPECT_EQ(none_copy.data(), nullptr);
  none_copy.resize(2);
  EXPECT_EQ(none_copy[1], 0);
}

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

TEST(HalfValues, AChunkFreedGivesItsMemoryBackAtOnce) {
  // What a replaced chunk held must leave the process, not stay as a hole in the heap.
  constexpr std::size_t COUNT = 32u << 20;  // 64 MB of half floats
  const long before = resident_bytes();
  {
    HalfValues values(COUNT);
    values.resize(COUNT);
    for (std::size_t i = 0; i < COUNT; i += 1024) values[i] = 1;
    EXPECT_GT(resident_bytes() - before, 48l << 20);
  }
  EXPECT_LT(resident_bytes() - before, 16l << 20);
}

TEST(HalfValues, ChunksInSharedPagesGiveBackTheirOwnAndKeepTheOthers) {
  constexpr std::size_t COUNT = 16u << 20;  // 32 MB of half floats per chunk
  auto pages = map_half_pages(2 * COUNT);
  auto first = std::make_unique<HalfValues>(COUNT, pages);
  HalfValues second(COUNT, pages);
  HalfValues third(COUNT, pages);  // no room left: mapped alone
  pages.reset();
  EXPECT_EQ(second.data(), first->data() + COUNT) << "the chunks of one read lie one after another";
  EXPECT_NE(third.data(), second.data() + COUNT);
  const long before = resident_bytes();
  for (auto* values : {first.get(), &second, &third}) {
    values->resize(COUNT);
    for (std::size_t i = 0; i < COUNT; i += 512) (*values)[i] = static_cast<std::uint16_t>(i / 512 + 1);
  }
  EXPECT_GT(resident_bytes() - before, 80l << 20);
  first.reset();
  EXPECT_LT(resident_bytes() - before, 72l << 20) << "the freed chunk's pages went back";
  for (std::size_t i = 0; i < COUNT; i += 512) {
    ASSERT_EQ(second[i], static_cast<std::uint16_t>(i / 512 + 1)) << i;
    ASSERT_EQ(third[i], static_cast<std::uint16_t>(i / 512 + 1)) << i;
  }
}

}  // namespace
}  // namespace reelwright
