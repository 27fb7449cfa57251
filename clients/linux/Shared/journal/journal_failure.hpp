// The journal's one error: its store cannot be opened or used.
#pragma once

#include <exception>

namespace nv::journal {

class JournalFailure : public std::exception {
 public:
  enum class Case { storage };

  explicit JournalFailure(Case c = Case::storage) : case_(c) {}
  static JournalFailure storage() { return JournalFailure(Case::storage); }

  Case kind() const { return case_; }
  // The user's message.
  const char* what() const noexcept override;
  bool operator==(const JournalFailure&) const = default;

 private:
  Case case_;
};

}  // namespace nv::journal
