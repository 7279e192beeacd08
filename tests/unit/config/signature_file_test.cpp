/*
 * Checks reading, naming and writing the small XML file that holds a configuration's size and
 * signature. Absent or unreadable values parse as 0 or empty text, while XML that is not
 * well-formed fails.
 */
#include "config/signature_file.h"

#include <gtest/gtest.h>

namespace {

TEST(SignatureFile, ReadsFileSizeLikeStrtoullWithBase0) {
  struct Case {
    const char* xml;
    uint64_t size;
    const char* checkSum;
  };
  // Base 0 lets the prefix choose the radix: 0x1F is 16 + 15 = 31, and 017 is 8 + 7 = 15.
  const Case cases[] = {
      {"<Signature><FileSize>1234</FileSize><CheckSum>AbC=</CheckSum></Signature>", 1234, "AbC="},
      {"<Signature><FileSize>0x1F</FileSize></Signature>", 31, ""},  // hexadecimal
      {"<Signature><FileSize>017</FileSize></Signature>", 15, ""},   // octal
      {"<Signature><FileSize> 42 </FileSize></Signature>", 42, ""},  // leading space skipped
      {"<Signature><FileSize>12abc</FileSize></Signature>", 12,
       ""},  // stops at the first non-digit
      {"<Signature><FileSize>many</FileSize></Signature>", 0, ""},
      {"<Signature><CheckSum>x</CheckSum></Signature>", 0, "x"},  // no FileSize
      {"<Other><FileSize>5</FileSize></Other>", 0, ""},           // not below /Signature
  };
  for (const Case& c : cases) {
    SignatureFile sig;
    ASSERT_TRUE(ParseSignatureFile(c.xml, sig)) << c.xml;
    EXPECT_EQ(c.size, sig.fileSize) << c.xml;
    EXPECT_EQ(c.checkSum, sig.checkSum) << c.xml;
  }
  // Preset values reveal whether a failed parse wrote to the result.
  SignatureFile untouched{9, "keep"};
  EXPECT_FALSE(ParseSignatureFile("<Signature><FileSize>1", untouched));
  EXPECT_FALSE(ParseSignatureFile("", untouched));
  EXPECT_EQ(9u, untouched.fileSize);
}

TEST(SignatureFile, PathAndTextRoundTrip) {
  EXPECT_EQ("/a/Marlo/MarloConfig.sig", SignatureFilePath("/a/Marlo/MarloConfig.xml"));
  // The name's last three characters give way to "sig"; "ab" is shorter than that, so nothing of
  // it remains.
  EXPECT_EQ("sig", SignatureFilePath("ab"));
  SignatureFile sig;
  ASSERT_TRUE(ParseSignatureFile(FormatSignatureFile(1048576, "QUJD+/=="), sig));
  EXPECT_EQ(1048576u, sig.fileSize);
  EXPECT_EQ("QUJD+/==", sig.checkSum);
}

}  // namespace
