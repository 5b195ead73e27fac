/*
 * Pins the version text, compared as std::string rather than by pointer.
 */
#include <gtest/gtest.h>

#include <string>

#include "tessivar/version.hpp"

TEST(Version, MatchesPackage) { EXPECT_EQ(std::string(tessivar::version()), "0.1.0"); }
