// Certificates for tests only: two self-signed P-256 certificates and the key of the first.
#pragma once

#include <string_view>

namespace nv::net::testdata {

// CN=managed.test; DER SHA-256 below.
inline constexpr std::string_view kCertA = R"(-----BEGIN CERTIFICATE-----
MIIBhTCCASugAwIBAgIUVPzC3xcC6Ct204ahwZpYn2LpitUwCgYIKoZIzj0EAwIw
FzEVMBMGA1UEAwwMbWFuYWdlZC50ZXN0MCAXDTI2MTIxOTA0MDczNVoYDzIxMjYx
MTI1MDQwNzM1WjAXMRUwEwYDVQQDDAxtYW5hZ2VkLnRlc3QwWTATBgcqhkjOPQIB
BggqhkjOPQMBBwNCAATr+TkAAbRKgh4sx9sseEXWHuM/aMV1E2H/Qj+zRvhiRBK3
qW7CA/OwYeqV2JgfAuqoq83BBUiQt6Ts592nu/C/o1MwUTAdBgNVHQ4EFgQUv87O
pd0A3Rrv/aGJWj3UZpgK1qwwHwYDVR0jBBgwFoAUv87Opd0A3Rrv/aGJWj3UZpgK
1qwwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiAwyuMOH+/3EW4f
TL8Nd/dX0BjKdzy3giVvojvKy5pREwIhAMFkldjYSK/PPF24BM1Hv6JeY9L2XFSz
d97mR+0Xw0BC
-----END CERTIFICATE-----
)";
inline constexpr std::string_view kCertADigest =
    "5bbcce6abc9296b6823c4c830514dcd884cb28708f2fb4e256927b903a418c8e";

// CN=other.test.
inline constexpr std::string_view kCertB = R"(-----BEGIN CERTIFICATE-----
MIIBgTCCASegAwIBAgIUDaRBXkgFRM2VtQDzGSEHNWv2ePYwCgYIKoZIzj0EAwIw
FTETMBEGA1UEAwwKb3RoZXIudGVzdDAgFw0yNjEyMTkwNDA3MzVaGA8yMTI2MTEy
NTA0MDczNVowFTETMBEGA1UEAwwKb3RoZXIudGVzdDBZMBMGByqGSM49AgEGCCqG
SM49AwEHA0IABGQ1biWo1fzjIm9SH/Rnh6b4uIVTQfPGQb2koNa3Ap2XtXeFBaDH
bozjXGyq7j9A+MnT70KBlg4o3/4wwiV+3S6jUzBRMB0GA1UdDgQWBBTQYEsZs3Av
oza59LmLWuVPVBN93jAfBgNVHSMEGDAWgBTQYEsZs3Avoza59LmLWuVPVBN93jAP
BgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIG9J8UoZapqaWJdQMlzW
VvPLFjLk99K6Q5l1tNCey4RcAiEAyGehC1svCdSnhTpcLlmtmz/I04UTd07ku0ng
pKt2MQ0=
-----END CERTIFICATE-----
)";

inline constexpr std::string_view kKeyA = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg1XdLEy4C+qVmLeta
1XsoYbq0HWGFOHWRYhr/o9Kl09ihRANCAATr+TkAAbRKgh4sx9sseEXWHuM/aMV1
E2H/Qj+zRvhiRBK3qW7CA/OwYeqV2JgfAuqoq83BBUiQt6Ts592nu/C/
-----END PRIVATE KEY-----
)";

}  // namespace nv::net::testdata
