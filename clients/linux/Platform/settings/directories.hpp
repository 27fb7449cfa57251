// Directories in place of the platform's app group containers and Application Support folder,
// under the XDG data directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace nv::settings {

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share; none without a home.
std::optional<std::filesystem::path> dataHome();

// The shared container of an app group: the data directory plus the group's name. None for a
// name that is empty, ".", ".." or holds a "/", or without a data directory.
std::optional<std::filesystem::path> appGroupContainer(std::string_view group);

// The process's own Application Support folder, created (mode 0700) when missing; throws
// std::filesystem::filesystem_error.
std::filesystem::path applicationSupportDirectory();

// Creates path and its missing parents, each new one with exactly `mode`; an existing directory
// keeps its mode. Throws std::filesystem::filesystem_error, also when path is not a directory.
void makeDirectories(const std::filesystem::path& path, mode_t mode);

}  // namespace nv::settings
