#include "core/internal/autoselect/eligibility.hpp"

namespace nv::autoselect {

// Until the eligibility rules are in, no server may be chosen automatically.
bool Eligible(std::string_view, std::string_view) { return false; }
bool Allowed(std::string_view, std::string_view, const mobileprofile::LaunchOptions&) { return false; }

}  // namespace nv::autoselect
