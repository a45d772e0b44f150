/*
 * Adds an empty feature layer on the shared virtual base CatalogueCore.
 */
#pragma once

#include "reelwright/catalogue_core.hpp"

namespace reelwright {

class OrganisationFeatures : public virtual CatalogueCore {
};

}  // namespace reelwright
