/*
 * A single empty test that makes catalog.hpp compile and link with gtest.
 */
#include <gtest/gtest.h>
#include "reelwright/catalog.hpp"
TEST(Catalogue, Placeholder) {}
