#include "src/gamestream/pair.h"

#include <gtest/gtest.h>

TEST(PairBase64, DecodesStandardAlphabet) {
  EXPECT_EQ(nvhttp::decode_base64("dXNlcjpwYXNz"), "user:pass");
}
