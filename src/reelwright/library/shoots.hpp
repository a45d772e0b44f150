#pragma once
// Shoots: confirmed records of one production (name, client, place, date, footage type,
// optional coordinates) linked to catalogued folders. Their facts override what folder
// summaries guess, they filter browsing, and they apply a preview LUT to their clips, all
// of them or those of one camera.

#include <string>

#include "reelwright/library/luts.hpp"

namespace reelwright {

inline constexpr const char* SHOOT_NOT_FOUND = "Shoot no longer exists";

class ShootFeatures : public virtual LutFeatures {
 public:
  // Every shoot by name, then id: its columns, `presets` as an object, `folders` (root and
  // location order) and `count` (visible clips in its folders).
  Json shoots();
  // Creates (no `id`) or edits a shoot and replaces its folder links; answers {`id`}.
  Json save_shoot(const Json& value);
  void delete_shoot(const Json& shoot_id);
  // Pins the preview LUT of the shoot's video clips (of one camera when `camera` is not
  // empty) and remembers it as the shoot's preset; answers {`count`}.
  Json shoot_lut(const Json& shoot_id, const Json& camera, const Json& lut);

 private:
  // Runs after every shoot change so folder summaries pick up the confirmed facts.
  void shoots_changed();
};

}  // namespace reelwright
