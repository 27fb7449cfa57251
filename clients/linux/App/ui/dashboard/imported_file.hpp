// Reading a file the user picked, off the main thread, at most 1 MiB. Stands in for the profile
// import's own reader, with its interface, until that one is built.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "clients/linux/App/tasks/tasks.hpp"

namespace nv::ui {

class ImportedFile {
 public:
  ImportedFile() = delete;

  static constexpr size_t limit = 1'048'576;

  // A reading failure with the text the user sees.
  class FileError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };
  // What the file picker reports when the user closed it without a file.
  struct PickerCancelled : std::exception {
    const char* what() const noexcept override { return "cancelled"; }
  };

  // The file's bytes; FileError when it holds more than the limit or cannot be read.
  static app::tasks::Async<std::vector<uint8_t>> read(std::filesystem::path file);
  // True exactly when the error is the picker's user cancel.
  static bool cancelled(const std::exception_ptr& error);
};

}  // namespace nv::ui
