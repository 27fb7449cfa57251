// Inspection, preparation and validation on arbitrary documents, PEM and DNS texts: each ends in
// a profile, a ProfileIssue or the JSON reader's error, and the engine always answers with a
// launch request or one of its four words. Input: document, PEM, DNS text and dial address,
// separated by the bytes FF FE; without a second part there is no PEM.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "clients/linux/Shared/profiles/profile_store.hpp"
#include "core/cmd/neravel/neravel.h"

using namespace nv::app;

namespace {

std::vector<std::string_view> parts(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find("\xff\xfe");
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 2);
  }
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

char* checkedPrepare(const char* document, const char* pem, const char* dial, const char* dns) {
  char* reply = NVPrepare(document, pem, dial, dns);
  if (!reply) std::abort();
  auto j = Json::parse(reply, nullptr, false);
  if (!j.is_object()) std::abort();
  if (auto e = j.find("error"); e != j.end()) {
    if (!e->is_string() || j.size() != 1) std::abort();
    auto w = e->get<std::string>();
    if (w != "profile" && w != "trust" && w != "dial" && w != "dns") std::abort();
  } else if (!j.contains("profile") || !j.contains("dial_address")) {
    std::abort();
  }
  return reply;
}

// Anything but these three outcomes escapes and ends the run.
template <class F>
void outcome(F&& f) {
  try {
    f();
  } catch (const ProfileIssue&) {
  } catch (const DecodeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = parts(std::string_view(reinterpret_cast<const char*>(data), size));
  Bytes document = bytes(p[0]);
  std::optional<Bytes> pem;
  if (p.size() > 1) pem = bytes(p[1]);
  std::string_view dns = p.size() > 2 ? p[2] : "";
  std::string_view dial = p.size() > 3 ? p[3] : "";

  outcome([&] {
    ImportDraft draft;
    try {
      draft = ProfileStore::inspect(document);
    } catch (const ProfileIssue&) {
      return;
    }
    auto profile = ProfileStore::prepare(draft, dns, pem, dial, checkedPrepare);
    if (profile.envelope().empty() || profile.dialAddress().empty() || profile.dnsServers().empty()) std::abort();
  });
  outcome([&] { ProfileStore::prepareIssued(document); });
  outcome([&] { SavedProfile{document}; });
  return 0;
}
