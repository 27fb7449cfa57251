// Reading a file the user picked: off the main thread on the worker pool, in chunks of at most
// 64 KiB, never more than one byte past the 1 MiB limit, so a huge file costs at most that much
// reading and memory before it is refused. Used for the profile document and the exit
// certificate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <vector>

#include <QUrl>

#include "clients/linux/App/tasks/tasks.hpp"

namespace nv::ui {

class ImportedFile {
 public:
  ImportedFile() = delete;

  static constexpr size_t limit = 1'048'576;
  static constexpr size_t chunk = 65'536;

  // A reading failure with the text the user sees.
  class FileError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };
  // What the file picker reports when the user closed it without a file.
  struct PickerCancelled : std::exception {
    const char* what() const noexcept override { return "cancelled"; }
  };

  static constexpr const char* notOpened = "Не удалось открыть выбранный файл.";
  static constexpr const char* tooLarge = "Размер файла превышает 1 МиБ.";

  // Gives at most `size` bytes into `buffer`, 0 at the end; throws on a read error.
  using Source = std::function<size_t(uint8_t* buffer, size_t size)>;
  // The bytes of source, asked for in chunks; FileError(tooLarge) past the limit.
  static std::vector<uint8_t> readAll(const Source& source);

  // The file's bytes. An empty path (the picker handed back no local file) is FileError(notOpened);
  // a file that cannot be opened or read throws std::system_error with the system's own text.
  static app::tasks::Async<std::vector<uint8_t>> read(std::filesystem::path file);
  // The local file of a picked address (a file URL, or a bare absolute path); empty when it
  // names none.
  static std::filesystem::path localFile(const QUrl& picked);
  // True exactly when the error is the picker's user cancel.
  static bool cancelled(const std::exception_ptr& error);
};

}  // namespace nv::ui
