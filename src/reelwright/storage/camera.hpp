#pragma once

#include "reelwright/store/catalogue_core.hpp"

namespace reelwright {

class CameraFeatures : public virtual CatalogueCore {
};

}  // namespace reelwright
