// Only the application asks for the owner token; keeping it in its own object file means the
// tunnel host, which gets the token from its start options, needs no profile store.
#include "clients/linux/Shared/journal/direct_journal.hpp"
#include "clients/linux/Shared/profiles/profile_store.hpp"

namespace nv::journal {

Bytes DirectJournal::ownerToken(app::ProfileStore& store) { return store.deviceSecret("direct-journal-v1"); }

}  // namespace nv::journal
