#pragma once
// The only client of the local model server: a private process on the loopback interface
// that describes still frames under a fixed JSON schema and embeds text for search by
// meaning. Every image request carries all its frames at once; every generated text passes
// the cleanup of ai_quality. Nothing here retries: the pipeline decides what a failure means
// by the words "Local AI" in the message (lost server) versus the answer-check messages.
//
// All functions are safe to call from several threads at once.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "reelwright/base/json.hpp"

namespace reelwright::local_ai {

inline constexpr const char* VISION_MODEL = "gemma3:4b";
inline constexpr const char* EMBED_MODEL = "embeddinggemma";
// The built-in lite runtime (models/lite) answers the same API with models of its own:
// object detection plus image statistics, and sentence embeddings.
inline constexpr const char* LITE_VISION_MODEL = "reelwright-lite-objects";
inline constexpr const char* LITE_EMBED_MODEL = "reelwright-lite-sentences";
inline constexpr const char* LITE_NOTE =
    "Built-in lite models: object detection and sentence embeddings. For richer descriptions install Ollama and "
    "run setup again.";
inline constexpr int VISION_CONTEXT = 8192;
inline constexpr const char* KEEP_ALIVE = "15m";
inline constexpr int DEFAULT_PORT = 11435;

// The model runtimes the program can use, each with its pair of models.
enum class Runtime { Ollama, Lite };
struct Models {
  Runtime runtime;
  const char* vision;
  const char* embed;
};
Models models_of(Runtime runtime);
// "ollama" or "lite", as the health record names them.
const char* runtime_name(Runtime runtime);
// The pair requests use: the one the server listed at the last health check (Ollama's when
// it lists both), else the expected runtime's.
Models models();
// The runtime whose models are reported missing when the server lists neither pair.
void expect_runtime(Runtime runtime);

// Base address of the model server: plain HTTP on 127.0.0.1, port 11435 unless the
// environment variable REELWRIGHT_MODEL_PORT names another (tests run several at once).
std::string URL();
int port();
// Overrides the port for this process (tests, and the lite runtime on the port it took).
void set_port(int port);
// True when REELWRIGHT_MODEL_PORT names the port (or a test set it), rather than the default.
bool port_named();

extern const std::string PROMPT;           // five frames of one clip
extern const std::string FINISHED_PROMPT;  // twelve samples of an edited video
extern const std::string PHOTO_PROMPT;
extern const std::string MOMENTS_PROMPT;
extern const std::string GRAPHICS_PROMPT;
extern const std::string IMAGE_LIST_SUFFIX;
extern const Json SCHEMA;  // the clip description schema

using Seconds = std::chrono::duration<double>;

// Sends `payload` as JSON with POST, or GET when there is none, and returns the parsed
// answer. Successful generate and embed requests add to the usage counters.
// Throws RuntimeFailure: "Local AI returned {status}: {detail}" for an HTTP error status,
// "Local AI is unavailable. Run setup (reelwright --setup) or restart ReelWright." when the
// server cannot be reached, the connection breaks or the time-out passes, the parser's message for an
// answer that is not JSON.
Json request(const std::string& path, const std::optional<Json>& payload = std::nullopt,
             Seconds timeout = Seconds(120));

// {ready, missing, models, runtime, vision_model, embed_model[, note]} or, when the server
// cannot be asked, {ready false, missing both model names, error, ...}. Ready when the
// server lists either pair; `runtime` names the pair found (else the expected one) and
// `note` says what the lite models are. Never throws for an unreachable or failing server.
Json health();

// The clip description record from the five frames "frame-{i}.jpg" of the cache folder, or
// from the twelve "overview-{i}.jpg" for a finished video's synopsis.
Json describe(const std::filesystem::path& cache_folder, bool finished = false);

// {classification: graphics_only | live_action | uncertain, evidence}.
Json classify_graphics(const std::filesystem::path& cache_folder);

// The image description record of one photograph, with the photograph fields.
Json describe_photo(const std::filesystem::path& image_file);

// One image description record per image, in order.
Json describe_moments(const std::vector<std::filesystem::path>& image_files);

// Unit-length embedding of a catalogue document, or of a search query when `query`.
// Throws RuntimeFailure "Invalid search embedding" for a zero or non-finite vector.
std::vector<double> embed(const std::string& text, bool query = false);

std::vector<double> normalize(const std::vector<double>& vector);

// Dot product; 0 when the lengths differ.
double similarity(const std::vector<double>& a, const std::vector<double>& b);

struct Usage {
  long calls = 0;
  double seconds = 0;
  double load_seconds = 0;
  long tokens = 0;
};
// A copy of the usage counters: "vision" for generate requests, "search" for embed
// requests; only counters that were used appear.
std::map<std::string, Usage> metrics();
Json metrics_json();

// Total memory in MB of the largest NVIDIA card; 0 without one. Asked once per process.
long gpu_memory_mb();

// {name, utilization, used_mb, total_mb} of the first NVIDIA card, or an empty object.
Json gpu_snapshot();

// Parsers of the nvidia-smi answers, exposed for tests.
long parse_gpu_memory(const std::string& csv);
Json parse_gpu_snapshot(const std::string& csv);

}  // namespace reelwright::local_ai
