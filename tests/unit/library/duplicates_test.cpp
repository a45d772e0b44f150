/*
 * Checks sampled and full content hashing against digests worked out independently, then the
 * catalogue's decision to hide a new clip as an exact copy of a ready one. The duplicate tests
 * write real files, register each as a row carrying its real fingerprint, and hand that row as
 * JSON to exclude_verified_duplicate. They then read the database back to see what was linked and
 * recorded. A row is a snapshot of its file, so changing or removing the file after add() is how a
 * test makes a stale or missing source.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "error_of.hpp"
#include "harness.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/library/duplicates.hpp"
#include "reelwright/storage/media.hpp"

namespace reelwright {
namespace {

using rwtest::error_of;
using rwtest::TempDir;
namespace fs = std::filesystem;

constexpr std::size_t MiB = 1048576;

// Hashes through OpenSSL directly, so the expected values do not come from the code under test.
std::string sha256_hex(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    static const char* d = "0123456789abcdef";
    // The high four bits go first: a byte of 0x3f becomes "3f".
    hex += d[out[i] >> 4];
    hex += d[out[i] & 15];
  }
  return hex;
}

// Bytes that differ at every position modulo a large prime, so misplaced regions show.
std::string patterned(std::size_t size, unsigned seed = 0) {
  // 131 and 251 share no factor, so no value recurs within 251 bytes: the run starts 0, 131, 11
  // (262 - 251). 1 MiB leaves a remainder of 149 modulo 251, so regions one MiB apart also start
  // with different bytes.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) % 251);
  return bytes;
}

// A FIFO where a clip was is refused at once instead of blocking the reader in open().
TEST(ContentHash, RefusesAFifoWithoutBlocking) {
  TempDir dir;
  auto fifo = dir.path() / "clip.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // The hash runs on its own thread so the test can give up waiting. A future from std::async
  // joins that thread in its destructor, so the failure path has to release a blocked reader
  // before it returns, or the test itself would hang.
  auto result = std::async(std::launch::async, [&] { return error_of([&] { content_hash(fifo); }); });
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // let the blocked reader go
    FAIL() << "content_hash blocked on a FIFO";
  }
  EXPECT_EQ(result.get(), "Could not read clip.mp4: it is not a regular file");
}

TEST(ContentHash, SampledRegionsAndFullDigestMatchTheirDefinition) {
  TempDir dir;
  struct Case {
    std::size_t size;
    std::vector<std::pair<std::size_t, std::size_t>> regions;  // (offset, length) hashed in order
  };
  // From 1 MiB up, the last region starts at size - 1 MiB and the middle one at half that offset.
  // For MiB + 10 these are 10 and 5; for 5 MiB they are 4 MiB and 2 MiB.
  const Case cases[] = {
      {500, {{0, 500}}},                                          // under 1 MiB: whole file once
      {MiB / 2, {{0, MiB / 2}}},
      {3 * MiB, {{0, MiB}, {MiB, MiB}, {2 * MiB, MiB}}},          // three adjacent regions
      {MiB + 10, {{0, MiB}, {5, MiB}, {10, MiB}}},                // three overlapping regions
      {5 * MiB, {{0, MiB}, {2 * MiB, MiB}, {4 * MiB, MiB}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string bytes = patterned(c.size);
    fs::path file = dir / ("f" + std::to_string(c.size));
    rwtest::write_file(file, bytes);
    // The sampled hash covers the size as decimal text, then the regions. For the 500-byte file
    // the input starts with "500", so even there it differs from the full digest, which covers the
    // bytes alone.
    std::string expected = std::to_string(c.size);
    for (auto [offset, length] : c.regions) expected += bytes.substr(offset, length);
    ContentHash sampled = content_hash(file);
    EXPECT_EQ(sampled.sha256, sha256_hex(expected));
    EXPECT_EQ(sampled.facts.size, c.size);
    EXPECT_EQ(content_hash(file, true).sha256, sha256_hex(bytes));
  }
}

TEST(ContentHash, StopsWhenCancelledAndRefusesAFileThatChangesWhileRead) {
  TempDir dir;
  fs::path file = dir / "big.mov";
  // The file must span at least three chunks, or the callback below would not be asked a third
  // time.
  rwtest::write_file(file, patterned(4 * MiB));

  int asked = 0;
  EXPECT_EQ(error_of([&] { content_hash(file, true, [&] { return ++asked == 3; }); }), "Stopped");
  EXPECT_EQ(asked, 3);  // asked once per chunk, stopped at the third
  // The sampled mode asks the callback too, and stopping surfaces as the Interrupted type.
  EXPECT_THROW(content_hash(file, false, [] { return true; }), Interrupted);

  // The writer appends while the hash reads the file.
  auto grow = [&] {
    // The temporary stream is flushed and closed at the end of this statement, so the file has
    // grown before hashing goes on. Returning false lets the hash continue, which leaves it to
    // notice the change itself.
    std::ofstream(file, std::ios::app | std::ios::binary) << "more";
    return false;
  };
  EXPECT_EQ(error_of([&] { content_hash(file, true, grow); }), FILE_CHANGED_WHILE_READ);
}

class DuplicateCheck : public ::testing::Test {
 protected:
  void SetUp() override { catalogue_ = std::make_unique<Catalogue>(dir_ / "data"); }

  // A clip row for a real file, with its real source key.
  Json add(const std::string& id, const std::string& name, const std::string& bytes,
           const std::string& status = "pending", const std::string& sample_hash = "") {
    fs::path file = dir_ / name;
    // Empty bytes mean the file is already there, as with a second row for one path or a hard
    // link.
    if (!bytes.empty()) rwtest::write_file(file, bytes);
    // Size, time and key are taken from the file as it is now; later edits on disk do not reach
    // the row.
    auto [key, facts] = media::fingerprint(file);
    {
      auto db = catalogue_->connect();
      db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, "
             "fingerprint, source_key, status, sample_hash, updated) VALUES(?, ?, ?, ?, ?, 'x', ?, ?, ?, ?, ?, ?, 1)",
             id, file.string(), dir_.path().string(), name, name, static_cast<std::int64_t>(facts.size),
             facts.modified_ns, key, key, status, sample_hash.empty() ? db::Value() : db::Value(sample_hash));
    }
    return clip(id);
  }
  Json clip(const std::string& id) {
    auto db = catalogue_->connect();
    // The id must already be in clips, because the row is dereferenced directly.
    auto row = db.one("SELECT * FROM clips WHERE id=?", id);
    Json out = Json::object();
    for (std::size_t i = 0; i < row->size(); ++i) out[row->names()[i]] = (*row)[i].json();
    return out;
  }
  std::int64_t count(const std::string& sql) { return catalogue_->connect().scalar(sql).integer(); }

  // Declared before catalogue_ so that the folder holding the database outlives the catalogue
  // using it.
  TempDir dir_;
  std::unique_ptr<Catalogue> catalogue_;
};

TEST_F(DuplicateCheck, AnExactCopyOfAReadyClipIsLinkedHiddenAndBothSidesRecorded) {
  std::string bytes = patterned(2 * MiB + 7);
  add("kept", "a.mov", bytes, "ready");
  Json copy = add("copy", "b.mov", bytes);
  ASSERT_TRUE(catalogue_->exclude_verified_duplicate(copy));
  Json after = clip("copy");
  EXPECT_EQ(after["duplicate_of"], "kept");
  EXPECT_EQ(after["archived"], 1);
  EXPECT_TRUE(after["error"].is_null());
  // One row for the kept clip and one for the copy; the single distinct hash on the next line
  // shows that they agree.
  EXPECT_EQ(count("SELECT count(*) FROM storage_verified"), 2);
  EXPECT_EQ(count("SELECT count(DISTINCT sha256) FROM content_hashes"), 1);
  EXPECT_EQ(catalogue_->job_snapshot().value("duplicates", 0), 1);  // counted here outside a task
}

// Two clips of one file (a second row for the same path, a hard link to the same inode) are
// not an exact copy of each other: hiding one would hide the file.
TEST_F(DuplicateCheck, AFileIsNeverACopyOfItself) {
  std::string bytes = patterned(2 * MiB);
  add("kept", "a.mov", bytes, "ready");
  fs::create_hard_link(dir_ / "a.mov", dir_ / "b.mov");
  for (const char* id : {"twin", "linked"}) {
    SCOPED_TRACE(id);
    Json same = add(id, std::string(id) == "twin" ? "a.mov" : "b.mov", "");
    EXPECT_FALSE(catalogue_->exclude_verified_duplicate(same));
    EXPECT_TRUE(clip(id)["duplicate_of"].is_null());
  }
  // A file compared with itself is turned down without recording a verification for either side.
  EXPECT_EQ(count("SELECT count(*) FROM storage_verified"), 0);
}

TEST_F(DuplicateCheck, EqualSampledHashesButADifferentUnsampledByteIsNoCopy) {
  std::string bytes = patterned(5 * MiB);
  add("kept", "a.mov", bytes, "ready");
  // The regions of a 5 MiB file cover MiB 0-1, 2-3 and 4-5, so offset 1.5 MiB is in none of them.
  // Flipping one bit keeps the size equal and is certain to change the byte.
  bytes[MiB + MiB / 2] ^= 1;  // between the first and middle regions
  Json other = add("other", "b.mov", bytes);
  // Asserted first: with size and sampled hash equal, only the full digests can tell the files
  // apart.
  ASSERT_EQ(content_hash(dir_ / "a.mov").sha256, content_hash(dir_ / "b.mov").sha256);
  EXPECT_FALSE(catalogue_->exclude_verified_duplicate(other));
  EXPECT_TRUE(clip("other")["duplicate_of"].is_null());
  // A comparison that ends in "no copy" still leaves its two differing digests on record.
  EXPECT_EQ(count("SELECT count(DISTINCT sha256) FROM storage_verified"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM content_hashes"), 2);
}

TEST_F(DuplicateCheck, NoComparisonForAnIncludedFileOrWithoutAReadyClipOfThatSize) {
  std::string bytes = patterned(1000);
  add("kept", "a.mov", bytes, "ready");
  Json included = add("inc", "b.mov", bytes);
  // Set on the JSON passed in, not on the stored row. The bytes equal those of the ready clip, so
  // this choice is what prevents the link.
  included["scan_choice"] = 1;
  EXPECT_FALSE(catalogue_->exclude_verified_duplicate(included));

  // Nothing else of this size is ready, so the (missing) file is never opened.
  Json alone = add("alone", "c.mov", patterned(999));
  fs::remove(dir_ / "c.mov");
  EXPECT_FALSE(catalogue_->exclude_verified_duplicate(alone));
  EXPECT_EQ(count("SELECT count(*) FROM storage_verified"), 0);
}

TEST_F(DuplicateCheck, ChangedOwnFileFailsAndAPauseMarksNothing) {
  std::string bytes = patterned(3000);
  add("kept", "a.mov", bytes, "ready");
  Json copy = add("copy", "b.mov", bytes);
  // Only the time moves, not the content: a row whose modified_ns no longer fits its file is
  // reason enough to fail.
  fs::last_write_time(dir_ / "b.mov", fs::last_write_time(dir_ / "b.mov") + std::chrono::seconds(5));
  EXPECT_EQ(error_of([&] { catalogue_->exclude_verified_duplicate(copy); }),
            "Source changed during duplicate check; rescan this folder");

  Json fresh = add("fresh", "c.mov", bytes);
  // The event is set before the call, so the check meets the pause while it works. The count below
  // covers both "copy" and "fresh".
  catalogue_->pause_event.set();
  EXPECT_THROW(catalogue_->exclude_verified_duplicate(fresh), Interrupted);
  EXPECT_EQ(count("SELECT count(*) FROM clips WHERE duplicate_of IS NOT NULL"), 0);
}

TEST_F(DuplicateCheck, AnUnreadableOrChangedCandidateIsSkippedForTheNextOne) {
  std::string bytes = patterned(4000);
  add("a-gone", "a.mov", bytes, "ready");
  add("b-moved", "b.mov", bytes, "ready");
  add("c-kept", "c.mov", bytes, "ready");
  // With a.mov gone and b.mov's time moved, c-kept is the one ready clip whose file still fits its
  // row, so it is the only valid target for the link.
  fs::remove(dir_ / "a.mov");
  fs::last_write_time(dir_ / "b.mov", fs::last_write_time(dir_ / "b.mov") + std::chrono::seconds(5));
  Json copy = add("copy", "d.mov", bytes);
  ASSERT_TRUE(catalogue_->exclude_verified_duplicate(copy));
  EXPECT_EQ(clip("copy")["duplicate_of"], "c-kept");
}

}  // namespace
}  // namespace reelwright
