/*
 * Declares an empty feature layer that inherits the shared catalogue core virtually.
 */
#pragma once

#include "reelwright/catalogue_core.hpp"

namespace reelwright {

class ScanReviewFeatures : public virtual CatalogueCore {
};

}  // namespace reelwright
