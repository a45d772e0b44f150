#pragma once
// Camera identification: a camera is named only from metadata that states it (container and
// stream tags, a Sony XML sidecar that belongs to the clip, ExifTool tags), every piece of
// evidence is kept with the clip, and the user's confirmation is kept apart from it in
// `clips.camera_override`, applied by `resolved`.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reelwright/base/json.hpp"
#include "reelwright/store/catalogue_core.hpp"

namespace reelwright {

namespace camera {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

inline constexpr int VERSION = 3;
inline constexpr std::size_t NAME_LIMIT = 160;
inline constexpr int SIDECAR_SLOTS = 2;
inline constexpr std::size_t SIDECAR_READ_LIMIT = 1000001;
inline constexpr std::size_t SIDECAR_PARSE_LIMIT = 1000000;
inline constexpr std::size_t SIDECAR_ELEMENT_LIMIT = 10000;

// Normalised tag names (case-folded, only a-z and 0-9 kept).
inline constexpr std::string_view MODEL_KEYS[] = {"model",           "cameramodel",      "cameramodelname",
                                                  "comandroidmodel", "devicemodelname", "comapplequicktimemodel"};
inline constexpr std::string_view MAKE_KEYS[] = {"make", "cameramake", "manufacturer", "comapplequicktimemake",
                                                 "comandroidmanufacturer"};
inline constexpr std::string_view SERIAL_KEYS[] = {"serialnumber", "deviceserialno", "cameraserialnumber",
                                                   "deviceserialnumber", "internalserialnumber"};
inline constexpr std::pair<std::string_view, std::string_view> ALIASES[] = {
    {"ilme-fx6v", "FX6"}, {"ilme-fx6", "FX6"},   {"ilme-fx3", "FX3"},  {"ilme-fx30", "FX30"},
    {"pxw-fs7", "FS7"},   {"pxw-fs7m2", "FS7 II"}, {"pxw-fs5", "FS5"}, {"pxw-fs5m2", "FS5 II"}};
inline constexpr std::string_view BRANDS[] = {"Sony",  "Canon", "Nikon", "Panasonic", "DJI",  "Blackmagic",
                                              "ARRI", "RED",   "GoPro", "Fujifilm",  "Apple"};
inline constexpr std::string_view SONY_SHORT_MODELS[] = {"FS5", "FS7", "FX3", "FX6", "FX30", "FS5 II", "FS7 II"};

inline constexpr const char* SIDECARS_BUSY = "Sidecar readers busy; refresh metadata to retry";
inline constexpr const char* SIDECAR_TIMED_OUT = "Sidecar read timed out; refresh metadata to retry";
inline constexpr const char* SIDECAR_REFUSED = "Unsupported sidecar encoding or XML declarations";
inline constexpr const char* SIDECAR_TOO_MANY = "Sidecar has too many fields";
inline constexpr const char* SIDECAR_OTHER_CLIP = "Sidecar clip identifier does not match the video";

// The value as text (numbers written out, empty for null), white space runs collapsed to one
// space, trimmed, cut to 160 characters.
std::string clean(const Json& value);
// A tag name case-folded with everything but a-z and 0-9 removed.
std::string normalise_key(std::string_view key);
// The camera name for a make and model: short Sony model names, brand spellings, the make
// left out when the model already starts with it ("Sony FX6", "Canon EOS R5", "DJI").
std::string canonical(std::string_view make, std::string_view model);

// Evidence from the parsed ffprobe output: model tags of the container and of each video
// stream (the make only from the same group), and DJI encoder texts as suggestions.
Json embedded(const Json& probe_output);

// At most one evidence item from a Sony XML sidecar. Throws RuntimeFailure with the refusal
// (too large, NUL bytes, document types or entities), a parse error, too many elements, or
// an identifier that belongs to another clip. No document type or entity is ever processed.
Json parse_sony_xml(std::string_view raw, std::string_view name,
                    const std::vector<std::string>& embedded_ids = {});

// Items from the same-name sidecars beside the video and the warning text; read on a thread
// of its own that holds one of two process-wide slots, and given up after `timeout`.
std::pair<Json, std::string> sidecar_evidence(const fs::path& path, const Json& probe_output,
                                              Seconds timeout = Seconds(2));

// Evidence and exact-device identity from ExifTool tags (group:name → value).
Json extended_evidence(const Json& tags);
Json extended_identity(const Json& tags);

// The camera fields of a video's metadata record. Without a path only the probe's tags are
// used; with one, the sidecars and ExifTool too (never waiting for a busy reader).
Json identify(const Json& probe_output, const std::optional<fs::path>& path = std::nullopt);

// The metadata with a non-empty user confirmation applied.
Json resolved(const Json& metadata, std::string_view override_name = "");

// The camera fields of a photo from its ExifTool tags.
Json photo_identity(const Json& tags, const std::string& warning = "", const std::string& reader_state = "read");

// Makes `identify` the camera reader of the metadata probe.
void install_reader();

}  // namespace camera

class CameraFeatures : public virtual CatalogueCore {
 public:
  // Installs the probe's camera reader.
  void init_camera();

  // What a device-wide confirmation of the clip's camera would touch: `available`, `total`,
  // `unknown`, `confirmed_camera` and, when available, `conflict`.
  Json camera_matches(const Json& clip_id);
  // Reads the clip's camera facts from its file again and stores them; the public record.
  Json read_camera(const Json& clip_id);
  // Confirms, corrects or clears the camera of clips (journalled): `updated`, `unchanged`,
  // `camera`, `matched`.
  Json set_camera(const Json& ids, const Json& name, const Json& fill_unknown = true,
                  const Json& match_identity = false);
};

}  // namespace reelwright
