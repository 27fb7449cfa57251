#include "core/internal/mobileprofile/launch.hpp"

#include <nlohmann/json.hpp>

namespace nv::mobileprofile {

// Reads only what the engine host needs today: a JSON object whose "profile" object holds an
// MTU from 1280 to 65535. Member names match without regard to case.
Result<Launch> parseLaunch(std::string_view request, bool, bool) {
  auto doc = nlohmann::json::parse(request, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return ErrProfile;
  auto member = [](const nlohmann::json& obj, std::string_view name) -> const nlohmann::json* {
    const nlohmann::json* hit = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      const std::string& k = it.key();
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(),
                     [](char a, char b) { return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b)); }))
        hit = &*it;
    }
    return hit;
  };
  const auto* profile = member(doc, "profile");
  if (!profile || !profile->is_object()) return ErrProfile;
  const auto* mtu = member(*profile, "mtu");
  if (!mtu || !mtu->is_number_integer()) return ErrProfile;
  auto v = mtu->get<int64_t>();
  if (v < 1280 || v > 65535) return ErrProfile;
  Launch out;
  out.mtu = int(v);
  return out;
}

}  // namespace nv::mobileprofile
