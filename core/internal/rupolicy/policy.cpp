#include "core/internal/rupolicy/policy.hpp"

namespace nv::rupolicy {
namespace {

// No embedded data yet: nothing is domestic, so everything is for the tunnel.
class EmptyPolicy final : public Policy {
 public:
  bool Domain(std::string_view) const override { return false; }
  bool IP(const IPAddr&) const override { return false; }
};

}  // namespace

Result<std::shared_ptr<const Policy>> Load() {
  static const std::shared_ptr<const Policy> policy = std::make_shared<EmptyPolicy>();
  return policy;
}

}  // namespace nv::rupolicy
