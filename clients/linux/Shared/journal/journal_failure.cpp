/*
 * Gives every JournalFailure the same fixed message, whatever its kind.
 */
#include "clients/linux/Shared/journal/journal_failure.hpp"

namespace nv::journal {

const char* JournalFailure::what() const noexcept { return "Не удалось открыть журнал Neravel VPN."; }

}  // namespace nv::journal
