// Only the application asks for the owner token, so it is defined with the application's journal
// code, which links the profile store; the tunnel host gets the token from its start options.
#include "clients/linux/Shared/journal/direct_journal.hpp"
#include "clients/linux/Shared/profiles/profile_store.hpp"

namespace nv::journal {

Bytes DirectJournal::ownerToken(app::ProfileStore& store) { return store.deviceSecret("direct-journal-v1"); }

}  // namespace nv::journal
