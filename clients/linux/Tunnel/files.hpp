// Small files the host keeps in its state directory, replaced whole: written to a temporary
// file beside, synced, renamed over, and the directory synced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nv::tunnel {

// Throws std::system_error.
void writeAtomically(const std::filesystem::path& path, const std::string& data, mode_t mode = 0600);
// None when the file does not exist; throws std::system_error for any other failure or a file
// above the limit.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, size_t limit);

}  // namespace nv::tunnel
