/*
 * Expects a lookup of an unknown embedded path to test false.
 */
#include <gtest/gtest.h>

#include "drossmark/util/embedded.hpp"

TEST(Embedded, UnknownPathIsAbsent) { EXPECT_FALSE(drossmark::embedded::get("no/such/file.json")); }
