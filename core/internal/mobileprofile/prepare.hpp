// Preparation: a profile document and what comes beside it become a launch request.
#pragma once

#include <string_view>

#include "core/base/error.hpp"
#include "core/internal/mobileprofile/launch.hpp"

namespace nv::mobileprofile {

// The other three words of a failed preparation; everything else is ErrProfile.
inline const Error ErrTrust = makeError("trust");
inline const Error ErrDial = makeError("dial");
inline const Error ErrDNS = makeError("dns");

inline constexpr size_t kMaxDocument = 1048576;
inline constexpr size_t kMaxTrustPEM = 1048576;
inline constexpr size_t kMaxDialText = 256;
inline constexpr size_t kMaxDNSText = 1024;

inline constexpr std::string_view kBundleFormat = "neravel-client-v1";

Result<LaunchRequest> Prepare(std::string_view document, std::string_view trustPEM,
                              std::string_view dialAddress, std::string_view dns);

// {"error": word} for a failed preparation.
std::string encodePrepareError(const Error& err);

}  // namespace nv::mobileprofile
