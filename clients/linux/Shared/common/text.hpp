// Text rules shared by the application and the tunnel host.
#pragma once

#include <string>

namespace nv::app {

// The text without Unicode white space and line breaks (the White_Space property) at its ends.
std::string trimWhitespace(const std::string& text);

}  // namespace nv::app
