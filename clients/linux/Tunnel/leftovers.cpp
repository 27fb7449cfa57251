/*
 * Saves a running tunnel's network changes as one JSON record and undoes them when the next host
 * starts. write replaces the whole record, read rebuilds it, and cleanLeftovers restores the
 * resolver, then removes routes and link, and drops the record last. Failed deletions are passed
 * over, so one stubborn route does not keep the others in place.
 */
#include "clients/linux/Tunnel/leftovers.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "clients/linux/Tunnel/files.hpp"
#include "core/base/base64.hpp"

namespace nv::tunnel {

using Json = nlohmann::json;

namespace {

Json encode(const Route& r) {
  Json j = {{"destination", r.destination.str()}, {"link", r.link}};
  if (r.source) j["source"] = r.source->str();
  return j;
}

// A bad destination throws, which makes read discard the whole record. A source that does not
// parse just leaves the route without one.
Route decodeRoute(const Json& j) {
  auto p = Prefix::parse(j.at("destination").get<std::string>());
  if (!p) throw std::runtime_error("bad route");
  Route r{*p, j.at("link").get<int>(), std::nullopt};
  if (j.contains("source")) r.source = IPAddr::parse(j["source"].get<std::string>());
  return r;
}

}  // namespace

void LeftoverRecord::write(const Leftover& l) {
  Json routes = Json::array();
  for (const auto& r : l.routes) routes.push_back(encode(r));
  Json resolver = {{"mode", int(l.resolver.mode)},
                   {"link", l.resolver.link},
                   {"path", l.resolver.path},
                   {"original", base64::encode(l.resolver.original)},
                   {"written", base64::encode(l.resolver.written)}};
  Json j = {{"pid", ::getpid()}, {"uid", l.uid}, {"configuration", l.configuration},
            {"link", l.link},    {"routes", routes}, {"resolver", resolver}};
  writeAtomically(file_, j.dump());
}

std::optional<Leftover> LeftoverRecord::read() {
  try {
    auto text = readSmallFile(file_, 1 << 20);
    if (!text) return std::nullopt;
    auto j = Json::parse(*text);
    Leftover l;
    l.uid = j.at("uid").get<uid_t>();
    l.configuration = j.at("configuration").get<std::string>();
    l.link = j.at("link").get<std::string>();
    for (const auto& r : j.at("routes")) l.routes.push_back(decodeRoute(r));
    const auto& res = j.at("resolver");
    l.resolver.mode = ResolverChange::Mode(res.at("mode").get<int>());
    l.resolver.link = res.at("link").get<std::string>();
    l.resolver.path = res.at("path").get<std::string>();
    l.resolver.original = base64::decode(res.at("original").get<std::string>()).value_or(Bytes{});
    l.resolver.written = base64::decode(res.at("written").get<std::string>()).value_or(Bytes{});
    return l;
  } catch (...) {
    return std::nullopt;
  }
}

void LeftoverRecord::clear() {
  std::error_code ec;
  std::filesystem::remove(file_, ec);
}

std::optional<Leftover> cleanLeftovers(LeftoverRecord& record, Netlink& netlink, const ResolverOptions& options) {
  auto found = record.read();
  if (found) {
    restoreResolver(found->resolver, options);
    for (const auto& r : found->routes) {
      try {
        netlink.deleteRoute(r);
      } catch (...) {
      }
    }
    // A device of a dead host normally went with its descriptor; one that is still there has
    // another owner by now only if the name was reused, which the index check below rules out.
    if (!found->link.empty()) {
      if (int index = netlink.linkIndex(found->link); index > 0) {
        bool ours = false;
        // The name alone proves nothing. If the recorded routes used link 7 and the name now
        // belongs to link 9, ours stays false and the link is kept, as it is when no routes were
        // recorded.
        for (const auto& r : found->routes) ours = ours || r.link == index;
        if (ours) {
          try {
            netlink.deleteLink(index);
          } catch (...) {
          }
        }
      }
    }
  }
  // Runs without a record too, and catches routes that a missing or unreadable record could not
  // name.
  for (const auto& r : netlink.hostRoutes()) {
    try {
      netlink.deleteRoute(r);
    } catch (...) {
    }
  }
  // Last, so that a host killed during the cleaning leaves the record for the next one.
  record.clear();
  return found;
}

}  // namespace nv::tunnel
