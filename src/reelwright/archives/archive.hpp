#pragma once

#include "reelwright/catalogue_core.hpp"

namespace reelwright {

class ArchiveFeatures : public virtual CatalogueCore {
};

}  // namespace reelwright
