// The enrollment client's error: eight cases, each with a fixed Russian message and the word it
// leaves in the journal's "result" field.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace nv::app {

class EnrollmentIssue : public std::exception {
 public:
  enum class Case { limited, configuration, certificate, connection, unavailable, denied, invalidProfile, storage };

  // Any case but limited, which needs its seconds.
  explicit EnrollmentIssue(Case c);
  static EnrollmentIssue limited(int64_t seconds);

  Case kind() const { return case_; }
  // The seconds to wait of limited; 0 for the other cases.
  int64_t seconds() const { return seconds_; }
  const std::string& message() const { return message_; }
  const char* logResult() const;
  const char* what() const noexcept override { return message_.c_str(); }

  // Two limited values are equal when their seconds are.
  bool operator==(const EnrollmentIssue& o) const { return case_ == o.case_ && seconds_ == o.seconds_; }

 private:
  EnrollmentIssue(Case c, int64_t seconds);
  Case case_;
  int64_t seconds_ = 0;
  std::string message_;
};

}  // namespace nv::app
