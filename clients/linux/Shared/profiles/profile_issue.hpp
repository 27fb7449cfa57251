// The error of everything that concerns profiles, their storage and the start of the system
// tunnel: ten cases without payloads, each with one fixed user message.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>

namespace nv::app {

class ProfileIssue : public std::exception {
 public:
  enum class Case { unreadable, invalid, certificate, endpoint, dns, storage, missing, busy, systemVPN, accountRequired };
  static constexpr Case allCases[] = {Case::unreadable, Case::invalid,   Case::certificate, Case::endpoint,
                                      Case::dns,        Case::storage,   Case::missing,     Case::busy,
                                      Case::systemVPN,  Case::accountRequired};

  explicit ProfileIssue(Case c) : case_(c) {}
  Case kind() const { return case_; }
  // The user message of the case.
  const char* errorDescription() const noexcept;
  const char* what() const noexcept override { return errorDescription(); }
  bool operator==(const ProfileIssue& o) const { return case_ == o.case_; }
  bool operator==(Case c) const { return case_ == c; }

 private:
  Case case_;
};

}  // namespace nv::app

template <>
struct std::hash<nv::app::ProfileIssue> {
  size_t operator()(const nv::app::ProfileIssue& i) const noexcept { return std::hash<int>()(int(i.kind())); }
};
