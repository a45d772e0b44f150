#pragma once
// The preview LUT library: built-in LUTs shipped among the assets, uploaded ones and
// maker presets downloaded on request, each kept as a bounded, numbers-only 3D .cube text;
// and the per-clip LUT choice.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "reelwright/store/organisation.hpp"

namespace reelwright {

inline constexpr const char* LUT_NOT_FOUND = "LUT not found";
inline constexpr const char* CHOOSE_PREVIEW_LUT = "Choose a preview LUT";
inline constexpr const char* CHOOSE_DJI_PRESET = "Choose an available DJI preset";

namespace luts {

// The normalised form of a .cube text: size line, bound lines, then one line per sample,
// every number as its shortest round-trip decimal text, LF line ends. Throws InvalidValue
// with the reason otherwise.
std::string normalize_cube(const Json& text);

// The shortest decimal text that reads back as `value`: positional with at least one digit
// after the point for decimal exponents -4 to 15, otherwise exponent form (1e-05, 1e+16).
std::string shortest_decimal(double value);

}  // namespace luts

class LutFeatures : public virtual OrganisationFeatures {
 public:
  // All LUTs: the built-ins in manifest order, then the stored ones by name and id; each
  // `id` and `name`.
  Json luts();
  // The file of a known LUT: the built-in file when it exists, else the workspace one.
  std::filesystem::path lut_path(const std::string& lut_id) override;
  Json upload_lut(const Json& name, const Json& text);
  // Maker presets of the shipped list (invalid entries left out).
  Json dji_presets();
  // The presets not installed yet: `id`, `name`, `bytes`.
  Json lut_downloads();
  // The preset of that id, or the first "DJI Mini 4 Pro " preset when `preset_id` is null.
  Json download_dji_lut(const Json& preset_id = nullptr);
  // null hands the clip back to folder rules, "" pins it to no LUT, an id pins that LUT.
  void set_lut(const std::string& clip_id, const Json& lut_id);

  // Where the shipped LUTs, their manifest and the preset list are; the assets'
  // packaging/preview-luts unless set.
  std::filesystem::path builtin_lut_folder();
  void set_builtin_lut_folder(std::filesystem::path folder) { _builtin_luts = std::move(folder); }
  // A count that moves whenever the shipped manifest or preset list may have changed, or
  // nothing while a change could still go unseen (one made in the last second). What
  // luts() and lut_downloads() answer depends on these files and the catalogue alone.
  std::optional<std::uint64_t> shipped_lut_files_version();
  // The workspace folder of uploaded and downloaded LUTs.
  std::filesystem::path lut_folder() { return data / "luts"; }

 private:
  std::filesystem::path _builtin_luts;
};

}  // namespace reelwright
