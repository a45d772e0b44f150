#pragma once
// The derived search data kept beside the clip rows: the word index, packed vectors, the
// queue of clips waiting to be embedded again, and the catalogue revision counter. Triggers
// on `clips` keep all of it in step inside the transactions that change clips.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "reelwright/store/catalogue_core.hpp"

namespace reelwright {

// The clip's word document: the merged title, description, keywords, file name and moment
// texts, as case-folded word tokens joined by single spaces.
std::string document(std::string_view filename, const Json& ai, const Json& overrides);
// The words the clip is also found by: its folder names and its camera, tokenised the same way.
std::string extra_document(std::string_view root, std::string_view relative_path,
                           const Json& metadata, std::string_view camera_override);

// The embedding as consecutive little-endian 32-bit floats, or nothing for an empty or null
// embedding. Entries that are not numbers make the whole value unusable (nothing).
std::optional<db::Blob> packed_vector(const Json& embedding);

// Reads a packed vector back; an odd-sized blob gives an empty vector.
std::vector<float> unpack_vector(const db::Blob& blob);

// Dot product of a query vector and a stored 32-bit vector of length `n`, summed in double
// precision (the similarity threshold is a double; in float a similarity of 0.45 can come out
// just below it). Written so the compiler vectorises it.
double dot(const double* query, const float* stored, std::size_t n);

// Every packed vector of the visible clips, in one contiguous block, as of one revision.
struct VectorSet {
  std::int64_t revision = -1;
  std::vector<float> values;
  struct Slot {
    std::size_t start;     // offset in `values`
    std::uint32_t length;  // dimensions
    std::uint32_t index;   // position in `slots`
  };
  std::vector<Slot> slots;                          // in reading order
  std::unordered_map<std::int64_t, Slot> by_rowid;  // clip row id -> its vector

  // The clip's vector, or nullptr when it has none.
  const Slot* find(std::int64_t rowid) const {
    auto it = by_rowid.find(rowid);
    return it == by_rowid.end() ? nullptr : &it->second;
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

  // The packed vectors of the current revision, read once per revision and then shared, so
  // a meaning search does not read every vector from the database again.
  std::shared_ptr<const VectorSet> vectors(db::Connection& db);

  std::string public_columns;  // every clips column but `embedding`, as "clips.<name>", ...
  std::atomic<bool> embedding_worker{false};  // a refresher run is in progress
  double _embedding_checked = 0;              // monotonic; guarded by lock

 private:
  std::mutex vectors_lock_;                  // one reader fills the set; others wait for it
  std::shared_ptr<const VectorSet> vectors_;  // guarded by vectors_lock_
};

}  // namespace reelwright
