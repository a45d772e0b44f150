#pragma once

#include "reelwright/store/catalogue_core.hpp"

namespace reelwright {

class MomentFeatures : public virtual CatalogueCore {
};

}  // namespace reelwright
