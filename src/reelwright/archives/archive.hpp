#pragma once

#include "reelwright/store/catalogue_core.hpp"

namespace reelwright {

class ArchiveFeatures : public virtual CatalogueCore {
};

}  // namespace reelwright
