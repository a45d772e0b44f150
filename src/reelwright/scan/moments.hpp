#pragma once

#include "reelwright/catalogue_core.hpp"

namespace reelwright {

class MomentFeatures : public virtual CatalogueCore {
};

}  // namespace reelwright
