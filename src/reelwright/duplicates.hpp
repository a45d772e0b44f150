/*
 * Declares an empty unit that attaches to the shared catalogue core by virtual inheritance.
 */
#pragma once

#include "reelwright/catalogue_core.hpp"

namespace reelwright {

class DuplicateFeatures : public virtual CatalogueCore {
};

}  // namespace reelwright
