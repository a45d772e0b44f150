#pragma once

#include "reelwright/catalogue_core.hpp"

namespace reelwright {

class ShootFeatures : public virtual CatalogueCore {
};

}  // namespace reelwright
