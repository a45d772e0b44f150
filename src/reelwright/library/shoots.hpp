#pragma once

#include "reelwright/store/catalogue_core.hpp"

namespace reelwright {

class ShootFeatures : public virtual CatalogueCore {
};

}  // namespace reelwright
