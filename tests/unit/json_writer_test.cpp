#include <gtest/gtest.h>
#include "net/json_writer.h"
TEST(JsonWriter, Smoke) { std::string s; qaro::json::Writer w(s); w.string("a<b"); EXPECT_EQ(s, "\"a\\u003cb\""); }
