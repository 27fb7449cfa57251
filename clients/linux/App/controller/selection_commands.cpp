// The user's choice of connection target: automatic, one fixed paid server or the imported
// profile, and the selected server's profile fetched again.
#include "clients/linux/App/controller/vpn_controller.hpp"

namespace nv::app {

// Before a file import: replies and paid downloads of the old generation are dropped.
void VPNController::beginManualSelection() { generation = UUID::random(); }

}  // namespace nv::app
