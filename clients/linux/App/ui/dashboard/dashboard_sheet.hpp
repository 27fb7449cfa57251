// The dashboard's one sheet at a time. Presenting a sheet with another id replaces the one shown.
#pragma once

#include <string>
#include <variant>

#include "clients/linux/Shared/profiles/profile_store.hpp"
#include "clients/linux/Shared/profiles/saved_profile.hpp"

namespace nv::ui {

struct DashboardSheet {
  struct SignIn {
    bool telegram = false;
  };
  struct Profile {
    app::SavedProfile profile;
  };
  struct Review {
    app::ImportDraft draft;
  };
  struct Help {};
  struct Journal {};
  struct TopUp {};
  struct Account {};
  struct Servers {};
  struct Privacy {};
  using Case = std::variant<SignIn, Profile, Review, Help, Journal, TopUp, Account, Servers, Privacy>;

  Case value;

  // "telegram" or "email", "profile", the draft's id as UUID text, "help", "journal", "topUp",
  // "account", "servers", "privacy".
  std::string id() const;
  // What the sheet's panel shows in its header, and its close button's label.
  std::string title() const;
  std::string symbol() const;
  std::string closeTitle() const;
  // The case's name, the same for every draft: "signIn", "profile", "review", ...
  std::string kind() const;
};

}  // namespace nv::ui
