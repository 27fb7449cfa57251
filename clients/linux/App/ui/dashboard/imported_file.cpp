#include "clients/linux/App/ui/dashboard/imported_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace nv::ui {

namespace {

// The system's own text of an errno value, as the user's locale gives it.
[[noreturn]] void systemFailure(int error) { throw std::system_error(error, std::generic_category()); }

std::vector<uint8_t> readPath(const std::filesystem::path& file) {
  if (file.empty()) throw ImportedFile::FileError(ImportedFile::notOpened);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) systemFailure(errno);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }  // a failed close changes nothing of what was read
  } closing{fd};
  return ImportedFile::readAll([fd](uint8_t* buffer, size_t size) -> size_t {
    for (;;) {
      ssize_t n = ::read(fd, buffer, size);
      if (n >= 0) return size_t(n);
      if (errno != EINTR) systemFailure(errno);
    }
  });
}

}  // namespace

std::vector<uint8_t> ImportedFile::readAll(const Source& source) {
  std::vector<uint8_t> data;
  for (;;) {
    const size_t want = std::min(chunk, limit + 1 - data.size());
    const size_t had = data.size();
    // Grown by hand so the buffer never holds more than the limit and one byte.
    if (data.capacity() < had + want) data.reserve(std::min(limit + 1, std::max(2 * data.capacity(), had + want)));
    data.resize(had + want);
    const size_t got = source(data.data() + had, want);
    data.resize(had + std::min(got, want));
    if (got == 0) return data;
    if (data.size() > limit) throw FileError(tooLarge);
  }
}

app::tasks::Async<std::vector<uint8_t>> ImportedFile::read(std::filesystem::path file) {
  auto job = app::tasks::offThread([file = std::move(file)] { return readPath(file); });
  auto data = co_await job;
  co_return data;
}

std::filesystem::path ImportedFile::localFile(const QUrl& picked) {
  if (picked.isLocalFile()) return std::filesystem::path(picked.toLocalFile().toStdString());
  // Qt's own file dialog hands back a typed name as a bare absolute path.
  if (picked.scheme().isEmpty() && picked.host().isEmpty() && picked.path().startsWith(QLatin1Char('/')))
    return std::filesystem::path(picked.path().toStdString());
  return {};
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
