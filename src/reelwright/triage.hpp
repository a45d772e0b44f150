/*
 * Adds nothing to CatalogueCore; virtual inheritance lets combined feature classes share one core.
 */
#pragma once

#include "reelwright/catalogue_core.hpp"

namespace reelwright {

class VisualReviewFeatures : public virtual CatalogueCore {
};

}  // namespace reelwright
