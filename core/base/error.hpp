// Engine errors are values: an immutable node behind a shared pointer, null meaning success.
// Causes are kept in order so that is() and find() can walk the chain by identity.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace nv {

struct ErrorNode;
using Error = std::shared_ptr<const ErrorNode>;

// Kind flags let callers ask what an error is without matching text.
enum ErrorKind : uint32_t {
  kindNone = 0,
  kindTimeout = 1u << 0,
  kindTemporary = 1u << 1,
  kindCanceled = 1u << 2,
  kindClosed = 1u << 3,
  kindDNS = 1u << 4,          // a failed name resolution
  kindCertificate = 1u << 5,  // the peer's certificate chain did not verify
  kindECHRejected = 1u << 6,  // the server rejected encrypted client hello
  kindEOF = 1u << 7,          // end of stream, expected or not
  kindPermission = 1u << 8,   // the platform's permission-denied error
};

struct ErrorNode {
  std::string text;
  std::vector<Error> causes;
  std::optional<int> httpStatus;
  std::error_code code;
  uint32_t kinds = kindNone;
};

// A plain error with fixed text.
Error makeError(std::string text);
// An error carrying an operating-system or library error code; the text is
// "<what>: <message>" when what is given.
Error makeError(std::error_code code, std::string_view what = {});
// An error that carries an HTTP status besides its text and causes.
Error withStatus(int status, Error err);
// A copy of err with extra kind flags.
Error withKinds(uint32_t kinds, Error err);

// One argument of errorf: %w takes an Error, %v %s %d %q take a value.
class FmtArg {
 public:
  FmtArg(Error e) : v_(std::move(e)) {}
  FmtArg(std::string_view s) : v_(std::string(s)) {}
  FmtArg(const std::string& s) : v_(s) {}
  FmtArg(const char* s) : v_(std::string(s ? s : "")) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  FmtArg(I i) : v_(std::is_signed_v<I> ? std::to_string(static_cast<long long>(i))
                                        : std::to_string(static_cast<unsigned long long>(i))) {}
  FmtArg(bool b) : v_(std::string(b ? "true" : "false")) {}

  const Error* error() const { return std::get_if<Error>(&v_); }
  std::string text() const;

 private:
  std::variant<Error, std::string> v_;
};

// Formats like the engine's original: %w is the wrapped error's text and the error becomes a
// cause, %v/%s/%d a value's text, %q the value quoted with escapes, %% a percent sign.
Error errorf(std::string_view pattern, std::initializer_list<FmtArg> args = {});

// Text of an error, "<nil>" for success.
std::string errorText(const Error& err);

// Walks the chain depth first: true when target itself is in it (identity, not text).
bool is(const Error& err, const Error& target);
// First node, depth first, for which pred holds.
template <class Pred>
Error find(const Error& err, Pred&& pred) {
  if (!err) return nullptr;
  if (pred(*err)) return err;
  for (const auto& c : err->causes) {
    if (auto hit = find(c, pred)) return hit;
  }
  return nullptr;
}
// First HTTP status in the chain.
std::optional<int> httpStatus(const Error& err);
// True when any node in the chain has one of the kind flags.
bool hasKind(const Error& err, uint32_t kinds);

// Go-style quoting of a text: printable UTF-8 kept, escapes for the rest.
std::string quote(std::string_view s);

// Errors shared across the engine. Sentinels are inline so that other translation units'
// static initialisers may use them safely.
inline const Error ErrCanceled = withKinds(kindCanceled, makeError("context canceled"));
inline const Error ErrDeadlineExceeded =
    withKinds(kindTimeout | kindTemporary, makeError("context deadline exceeded"));
inline const Error ErrClosed = withKinds(kindClosed, makeError("use of closed network connection"));

// A value or an error.
template <class T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}
  Result(Error e) : err(std::move(e)) {}
  explicit operator bool() const { return !err; }
};

}  // namespace nv
