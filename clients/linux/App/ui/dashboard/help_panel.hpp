// The settings of the help panel's links: the support chat (the same link the catalogue warning
// opens) with the chat's public handle that its row shows, and the page with the clients for
// other systems. Each is a setting of the build, replaced by the settings file when that holds a
// usable value.
#pragma once

#include <string>

namespace nv::ui {

// "NeravelSupportHandle": the support chat's handle, without the at sign.
std::string supportHandle();
// "NeravelDownloadsURL": an absolute address, else the build's own.
std::string downloadsLink();

}  // namespace nv::ui
