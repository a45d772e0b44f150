#pragma once
// The derived search data kept beside the clip rows: the word index, packed vectors, the
// queue of clips waiting to be embedded again, and the catalogue revision counter. Triggers
// on `clips` keep all of it in step inside the transactions that change clips.

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "reelwright/store/catalogue_core.hpp"
#include "reelwright/store/clip_changes.hpp"
#include "reelwright/store/row_table.hpp"

namespace reelwright {

// The clip's word document: the merged title, description, keywords, file name and moment
// texts, as case-folded word tokens joined by single spaces.
std::string document(std::string_view filename, const Json& ai, const Json& overrides);
// The words the clip is also found by: its folder names and its camera, tokenised the same way.
std::string extra_document(std::string_view root, std::string_view relative_path,
                           const Json& metadata, std::string_view camera_override);

// The words of a clip's searched fields, each as case-folded tokens joined by single spaces:
// title (the file name's stem when empty), keywords, description, file name, folder names,
// camera, and last the texts of its timed samples. These are what the keyword index holds.
inline constexpr std::size_t SEARCH_FIELDS = 7;
std::array<std::string, SEARCH_FIELDS> field_words(std::string_view filename, const Json& ai, const Json& overrides,
                                                   std::string_view root, std::string_view relative_path,
                                                   const Json& metadata, std::string_view camera_override);

// Registers `clip_match`, the keyword index's ranking function (see search_index.cpp), on a
// connection.
void register_search_functions(db::Connection& db);

// Stores the clip's search vector packed (its only copy), or null for an empty one; clears it.
void store_vector(db::Connection& db, const std::string& clip_id, const std::vector<double>& embedding);
void clear_vector(db::Connection& db, const std::string& clip_id);

// The embedding as consecutive little-endian 32-bit floats, or nothing for an empty or null
// embedding. Entries that are not numbers make the whole value unusable (nothing).
std::optional<db::Blob> packed_vector(const Json& embedding);

// Reads a packed vector back; an odd-sized blob gives an empty vector.
std::vector<float> unpack_vector(const db::Blob& blob);

// Dot product of a query vector and a stored 32-bit vector of length `n`, summed in double
// precision (the similarity threshold is a double; in float a similarity of 0.45 can come out
// just below it). Written so the compiler vectorises it.
double dot(const double* query, const float* stored, std::size_t n);

// The same for a vector held as IEEE half floats (`stored` their bits) and a query in float:
// 16 float lanes, summed in double at the end. Every build of it (AVX-512, AVX2, plain) adds
// in the same order, so all give the same result.
double dot_half(const float* query, const std::uint16_t* stored, std::size_t n);
// The half float nearest to `value`, as its bits (ties to even; overflow gives infinity).
std::uint16_t to_half(float value);
float from_half(std::uint16_t bits);

// A read transaction held for the life of the object, when the connection has none yet: the
// revision and the rows read under it belong to one snapshot.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(db::Connection& db) : db_(db), own_(!db.in_transaction()) {
    if (own_) db_.exec_raw("BEGIN");
  }
  ~ReadSnapshot() {
    try {
      if (own_ && db_.in_transaction()) db_.exec_raw("COMMIT");
    } catch (const std::exception&) {
    }
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  db::Connection& db_;
  bool own_;
};

// Pages mapped at once for the chunks of a block read whole (see HalfValues).
class HalfPages;
// `values` half floats of room, mapped in large pages where the system gives them.
std::shared_ptr<HalfPages> map_half_pages(std::size_t values);

// Half floats in memory pages of their own rather than on the heap: a chunk that a change
// replaces gives its pages back to the system when it is freed, where a freed heap block of
// this size stays resident as a hole that the next copy (made on another thread's arena)
// may not fill, so the process grew with every change. Pages past `size` are never touched.
// The chunks of a block read whole lie one after another in shared pages, in large pages
// where the system allows: the scan then crosses no small-page edges and runs faster.
class HalfValues {
 public:
  explicit HalfValues(std::size_t capacity = 0);
  // Room carved from `pages` while it has some left, else mapped alone.
  HalfValues(std::size_t capacity, const std::shared_ptr<HalfPages>& pages);
  HalfValues(const HalfValues& other);  // the same capacity, mapped alone
  HalfValues(HalfValues&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)), pages_(std::move(other.pages_)) {}
  HalfValues& operator=(const HalfValues&) = delete;
  ~HalfValues();
  std::uint16_t* data() { return data_; }
  const std::uint16_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::uint16_t& operator[](std::size_t i) { return data_[i]; }
  std::uint16_t operator[](std::size_t i) const { return data_[i]; }
  // `n` values, the new ones zero; past the capacity they move to larger pages.
  void resize(std::size_t n);

 private:
  // Gives the values' memory back: their own mapping, or their whole pages of shared ones.
  void release();
  std::uint16_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::shared_ptr<HalfPages> pages_;  // the shared pages the values lie in; null: mapped alone
};

// The search vectors of the visible clips as of one revision, held as half floats: about
// 150 MB for 100,000 clips of 768 dimensions. The block is made of chunks that a new revision
// shares unless its changed rows touched them, so a change copies one chunk, not the block.
struct VectorSet {
  // How far `dot_half` can lie from the exact double sum over the stored 32-bit values, for
  // a query of Euclidean norm `query_norm` and `n` dimensions, relative to this slot's norm.
  // Half floats keep 11 significant bits; the float sums add far less than another bit.
  static double error_bound(double query_norm, double vector_norm, std::size_t n) {
    return query_norm * (vector_norm * 0x1p-10 + std::sqrt(static_cast<double>(n)) * 0x1p-24);
  }
  struct Slot {
    std::int64_t rowid;    // of the clip; 0 for a slot given up since
    std::uint32_t start;   // offset in the chunk's values
    std::uint32_t length;  // dimensions
    float norm;            // of the stored 32-bit vector
    bool exact;            // a value beyond the half float range: always scored from the database
  };
  struct Chunk {
    HalfValues values;
    std::vector<Slot> slots;
  };
  static constexpr std::size_t CHUNK_SLOTS = 1024;

  std::int64_t revision = -1;
  std::vector<std::shared_ptr<const Chunk>> chunks;
  std::size_t live = 0;  // slots that hold a clip's vector
  std::size_t dead = 0;  // slots given up since the block was read whole

  // Calls `f(slot, values)` for every live slot.
  template <class F>
  void each(F&& f) const {
    for (const auto& chunk : chunks)
      for (const auto& slot : chunk->slots)
        if (slot.rowid != 0) f(slot, chunk->values.data() + slot.start);
  }
};

// Indexing the words of one new clip per statement costs the word index a segment of its
// own each time. While a `WordsLater` lives on a thread, the clips that thread's connections
// insert get their words from `add_words` instead, which the inserting code calls for all of
// them in the same transaction (`words_later()` in SQL says whether one is alive).
class WordsLater {
 public:
  WordsLater();
  ~WordsLater();
  WordsLater(const WordsLater&) = delete;
  WordsLater& operator=(const WordsLater&) = delete;
  static bool active();
};
// Indexes the words of the clips with these row ids, inserted while words waited.
void add_words(db::Connection& db, const std::vector<std::int64_t>& rowids);
// One clip's words, field by field, as `field_words` gives them (shared: the inventory makes
// them before the clip has a row id).
using FieldWords = std::array<std::string, SEARCH_FIELDS>;
struct ClipWords {
  std::int64_t rowid = 0;
  std::string id;
  std::shared_ptr<const FieldWords> fields;
};
// The words of a clip that the inventory has just found: no description, metadata or
// overrides yet, so they come from its path alone.
std::shared_ptr<const FieldWords> new_clip_words(std::string_view filename, std::string_view root,
                                                 std::string_view relative_path);
// Indexes words made beforehand for clips inserted while words waited, each that has none yet.
void add_words(db::Connection& db, std::vector<ClipWords> words);

class SearchIndexFeatures : public virtual CatalogueCore {
 public:
  static constexpr double REFRESH_INTERVAL = 60;  // seconds between refresher starts
  static constexpr int REFRESH_BATCH = 16;        // jobs per refresher run

  // Creates the index tables and triggers; fills the word index and vectors of a catalogue
  // that had none. Called by construction with its connection.
  void init_search_index(db::Connection& db);

  // The revision counter; it changes whenever a clip row or a folder LUT rule changes.
  std::int64_t revision();

  // Starts one bounded refresher run in the background when jobs wait and a minute has
  // passed since the last check. Returns at once.
  void refresh_embeddings_async();
  // One refresher run: embeds up to 16 queued texts, oldest first, and stores each vector
  // only while the clip still has the text it was computed for.
  void refresh_embeddings();

  // Embeds a document text. The local model by default; replaceable for tests.
  std::function<std::vector<double>(const std::string&)> embed_document;
  // Embeds a search query. The local model by default; replaceable for tests.
  std::function<std::vector<double>(const std::string&)> embed_query;
  // The similarity a meaning-only match needs with the model that embeds now
  // (SEMANTIC_THRESHOLD when unset).
  std::function<double()> semantic_threshold;

  // The vector block of the current revision, shared between requests. The first call reads
  // every vector; later ones read only the rows that the clip change log names since the
  // block's revision, so a meaning search does not read every vector from the database again.
  std::shared_ptr<const VectorSet> vectors(db::Connection& db);

  std::string public_columns;  // every clips column but `embedding`, as "clips.<name>", ...
  std::atomic<bool> embedding_worker{false};  // a refresher run is in progress
  double _embedding_checked = 0;              // monotonic; guarded by lock

 private:
  // Puts the clip's vector into `set` (or takes it out for an empty `vector`), copying the
  // chunks it changes.
  // A new chunk takes its room from `pages` while that has some.
  void place_vector(VectorSet& set, std::int64_t rowid, const std::uint8_t* vector, std::size_t bytes,
                    const std::shared_ptr<HalfPages>& pages = nullptr);
  // Whether `set` holds exactly this vector (32-bit floats) for the clip.
  bool holds_vector(const VectorSet& set, std::int64_t rowid, const std::uint8_t* vector, std::size_t bytes) const;
  // The current block with the rows changed since its revision read again, or null when so
  // much changed that reading it whole is better.
  std::shared_ptr<VectorSet> updated_vectors(db::Connection& db, const clip_changes::Plan& plan);

  std::mutex vectors_lock_;                  // one reader fills or updates the set; others wait for it
  std::shared_ptr<const VectorSet> vectors_;  // guarded by vectors_lock_
  // Of vectors_' slots, as chunk * CHUNK_SLOTS + slot; guarded by vectors_lock_.
  RowTable vector_places_;
};

}  // namespace reelwright
