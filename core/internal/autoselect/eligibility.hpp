// Which servers automatic selection may use.
#pragma once

#include <string_view>

#include "core/internal/mobileprofile/launch.hpp"

namespace nv::autoselect {

bool Eligible(std::string_view id, std::string_view name);
bool Allowed(std::string_view id, std::string_view name, const mobileprofile::LaunchOptions& options);

}  // namespace nv::autoselect
