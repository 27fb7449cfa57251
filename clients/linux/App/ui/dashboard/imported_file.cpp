#include "clients/linux/App/ui/dashboard/imported_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace nv::ui {

namespace {

std::vector<uint8_t> readAtMost(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ImportedFile::FileError("Не удалось открыть выбранный файл.");
  std::vector<uint8_t> data;
  uint8_t chunk[65536];
  for (;;) {
    size_t want = std::min(sizeof chunk, ImportedFile::limit + 1 - data.size());
    ssize_t n = ::read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      throw ImportedFile::FileError("Не удалось открыть выбранный файл.");
    }
    if (n == 0) break;
    data.insert(data.end(), chunk, chunk + n);
    if (data.size() > ImportedFile::limit) {
      ::close(fd);
      throw ImportedFile::FileError("Размер файла превышает 1 МиБ.");
    }
  }
  ::close(fd);
  return data;
}

}  // namespace

app::tasks::Async<std::vector<uint8_t>> ImportedFile::read(std::filesystem::path file) {
  auto job = app::tasks::offThread([file] { return readAtMost(file); });
  auto data = co_await job;
  co_return data;
}

bool ImportedFile::cancelled(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const PickerCancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace nv::ui
