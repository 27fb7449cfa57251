// Where the path reports come from: rtnetlink through libnl-route-3's link, address and route
// caches, kept current by the kernel's change notifications. The source has no loop of its
// own: the caller watches fd() (the application with a Qt socket notifier, the tunnel host
// with its own loop) and calls process() when it is readable.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "clients/linux/Shared/path/link_state.hpp"

struct nl_cache;
struct nl_cache_mngr;
struct nl_object;
struct nl_sock;

namespace nv::path {

class PathSource {
 public:
  virtual ~PathSource() = default;
  // Readable when process() has something to read.
  virtual int fd() const = 0;
  // Reads what has arrived; true when the reports may have changed.
  virtual bool process() = 0;
  // The four reports as things stand.
  virtual PathReports reports() = 0;
};

class NetlinkPathSource final : public PathSource {
 public:
  // Listens in the calling thread's network namespace; throws std::system_error when rtnetlink
  // cannot be opened.
  explicit NetlinkPathSource(LinkClassifier classify = nullptr);
  ~NetlinkPathSource() override;
  NetlinkPathSource(const NetlinkPathSource&) = delete;
  NetlinkPathSource& operator=(const NetlinkPathSource&) = delete;

  int fd() const override;
  bool process() override;
  PathReports reports() override;
  LinkSnapshot snapshot() const;

 private:
  static void changed(nl_cache* cache, nl_object* obj, int action, void* self);
  void refill(nl_cache* cache);

  LinkClassifier classify_;
  std::map<std::pair<int, std::string>, std::optional<InterfaceType>> types_;  // sysfs is read once per link
  nl_cache_mngr* mngr_ = nullptr;
  nl_sock* sync_ = nullptr;
  nl_cache* links_ = nullptr;
  nl_cache* addresses_ = nullptr;
  nl_cache* routes_ = nullptr;
  bool changed_ = false;
  bool linkChanged_ = false;
};

}  // namespace nv::path
