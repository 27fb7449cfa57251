#include "core/net/pem.hpp"

#include <gtest/gtest.h>

#include "core/base/hex.hpp"
#include "core/net/crypto.hpp"
#include "core/net/pem_testdata.hpp"

namespace nv::net {
namespace {

TEST(Pem, DecodesFirstBlockAfterLeadingText) {
  std::string text = "comment line\n" + std::string(testdata::kCertA) + "\n  \n";
  std::string_view rest;
  auto b = decodePem(text, &rest);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->type, "CERTIFICATE");
  EXPECT_FALSE(b->hasHeaders);
  EXPECT_TRUE(parsesAsCertificate(b->bytes));
  EXPECT_EQ(hexEncode(sha256(b->bytes)), testdata::kCertADigest);
  EXPECT_EQ(rest, "\n  \n");
}

TEST(Pem, HeadersAndMismatchedEndsAreSeen) {
  auto withHeader = "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\nAAAA\n-----END CERTIFICATE-----\n";
  auto b = decodePem(withHeader);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->hasHeaders);
  EXPECT_FALSE(decodePem("-----BEGIN CERTIFICATE-----\nAAAA\n-----END KEY-----\n"));
  EXPECT_FALSE(decodePem("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"));
  EXPECT_FALSE(decodePem("no block here"));
}

TEST(Pem, CountsOnlyParsingCertificates) {
  std::string a(testdata::kCertA), b(testdata::kCertB), key(testdata::kKeyA);
  EXPECT_EQ(countCertificates(a), 1u);
  EXPECT_EQ(countCertificates("junk\n" + a + key + b + "trailing"), 2u);
  EXPECT_EQ(countCertificates(key), 0u);
  EXPECT_EQ(countCertificates("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), 0u);
  EXPECT_EQ(countCertificates("   "), 0u);
  auto der = decodePem(a)->bytes;
  der.push_back(0);
  EXPECT_FALSE(parsesAsCertificate(der)) << "trailing bytes after the certificate";
  EXPECT_FALSE(parsesAsCertificate({}));
}

}  // namespace
}  // namespace nv::net
