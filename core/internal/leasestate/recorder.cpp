#include "core/internal/leasestate/recorder.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace nv::leasestate {

std::function<void(const IPAddr&)> Recorder(std::string dir) {
  return [dir = std::move(dir)](const IPAddr& a) {
    if (!a.is4() || !a.isGlobalUnicast()) return;
    std::string tmpl = dir + "/.last-lease-XXXXXX";
    int fd = ::mkstemp(tmpl.data());  // exclusive, mode 0600
    if (fd < 0) return;
    std::string text = a.str() + "\n";
    bool ok = true;
    for (size_t off = 0; ok && off < text.size();) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0) ok = false;
      else off += size_t(n);
    }
    // Synced before the rename, so a crash leaves the old record or the whole new one.
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok) ::rename(tmpl.c_str(), (dir + "/" + kFileName).c_str());
    ::unlink(tmpl.c_str());
  };
}

}  // namespace nv::leasestate
