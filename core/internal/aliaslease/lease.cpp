#include "core/internal/aliaslease/lease.hpp"

namespace nv::aliaslease {

Result<std::shared_ptr<Lease>> Open(const std::string& stateDir) { return std::make_shared<Lease>(stateDir); }

}  // namespace nv::aliaslease
