// Judgements of an engine failure, each walking the error's causes, first match winning:
// its class word, whether retrying is pointless, whether an automatic start may move to
// another server, and the result word of an event.
#pragma once

#include <string>

#include "core/base/error.hpp"

namespace nv::core {

std::string FailureClass(const Error& err);
bool permanentFailure(const Error& err);
bool CanTryNext(const Error& err);
std::string connectionResult(const Error& err);

}  // namespace nv::core
