/*
 * Registers one empty test, which passes whenever the test program builds and starts.
 */
#include <gtest/gtest.h>
TEST(E2e, Placeholder) {}
