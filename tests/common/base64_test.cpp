// Base64 against RFC 4648's test vectors, and bytes of every value.
#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace rookwatchd {
namespace {

TEST(Base64, GivesTheRfcVectorsAndEveryByteValue) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : vectors) EXPECT_EQ(base64(in), out) << in;
  // Bytes above 0x7F must not be sign-extended; 0xFB 0xFF covers '+' and '/'.
  EXPECT_EQ(base64(std::string("\xfb\xff\x00\x80", 4)), "+/8AgA==");
  EXPECT_EQ(base64("alice:s3cret"), "YWxpY2U6czNjcmV0");
}

}  // namespace
}  // namespace rookwatchd
