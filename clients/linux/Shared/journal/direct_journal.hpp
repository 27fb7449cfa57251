// What both ends of the journal channel share: the tunnel host keeps its own "vpn_" lines in
// table direct_event under the owner scope of a token, and the application pulls them page by
// page over provider messages, acknowledging each stored page in its next request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/linux/Shared/common/uuid.hpp"

namespace nv::app {
class ProfileStore;
}

namespace nv::journal {

using Bytes = std::vector<uint8_t>;
using Reply = std::function<void(std::optional<Bytes>)>;

class DirectJournal {
 public:
  DirectJournal() = delete;

  // The most lines in a reply, and the most ids a request acknowledges.
  static constexpr size_t pageSize = 16;
  // "journal-v1" and a line feed.
  static constexpr std::string_view prefix{"journal-v1\n", 11};
  // A whole request message, prefix included.
  static constexpr size_t requestLimit = 2048;

  struct Line {
    app::UUID id;
    int64_t stamp = 0;  // milliseconds since 1970
    std::string line;
    bool operator==(const Line&) const = default;
  };

  struct Request {
    Bytes token;  // 32 bytes
    std::vector<app::UUID> received;
  };

  // The 32-byte owner token of this device user, made on first use. Throws ProfileIssue.
  // Defined in the application's journal library, so the tunnel host links no profile store.
  static Bytes ownerToken(app::ProfileStore& store);
  // Base64 of the token's SHA-256 digest; none unless the token has 32 bytes.
  static std::optional<std::string> scope(const Bytes& token);
  // The request message: prefix, then the request's JSON. Throws JournalFailure for a token
  // that is not 32 bytes or more than pageSize ids.
  static Bytes request(const Bytes& token, const std::vector<app::UUID>& received);
  // Tunnel host side. False: not a journal message, reply is never called. True: reply is
  // called exactly once, at once for a refused request, else later on the journal queue.
  static bool handle(const Bytes& message, Reply reply);

  // The channel's JSON forms. The readers throw app::DecodeError.
  static std::string encode(const Request& request);
  static Request decodeRequest(std::string_view json);
  static std::string encode(const std::vector<Line>& page);
  static std::vector<Line> decodePage(std::string_view json);
};

}  // namespace nv::journal
