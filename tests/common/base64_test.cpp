/*
 * Checks that decoding undoes encoding for lengths across the three-byte grouping and for non-text
 * bytes, and that malformed or non-canonical text fails as invalid_data.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

namespace kestro {
namespace {

TEST(Base64, RoundTripsAndRefusesEveryOtherEncoding) {
  for (const std::string& bytes :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\xfe", 3)}) {
    const std::string text = base64_encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    Result<std::string> back = base64_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(base64_encode(std::string_view("foobar")), "Zm9vYmFy");
  EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
  // Zh== is refused because h is 33, whose low four bits, 0001, belong to no byte.
  for (std::string bad : {"Zm8", "Zm9=Zm8=", "Zg=", "Z===", "Zh==", "Zm9=", "Zm 8", "Zm-8", "Zm_8", "====", "=Zm8"}) {
    Result<std::string> got = base64_decode(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().kind(), ErrorKind::invalid_data) << bad;
  }
}

}  // namespace
}  // namespace kestro
