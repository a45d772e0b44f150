#pragma once

#include "reelwright/catalogue_core.hpp"

namespace reelwright {

class CameraFeatures : public virtual CatalogueCore {
};

}  // namespace reelwright
