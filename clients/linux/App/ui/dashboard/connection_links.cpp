/*
 * Works out the support, bot and privacy links once, when the object is built, and hands a pressed
 * one to the dashboard's link opener. An unusable privacy setting yields no link at all, while an
 * unusable bot link gives way to the built-in one. Only the dashboard can change later; without
 * one, a press does nothing.
 */
#include "clients/linux/App/ui/dashboard/connection_links.hpp"

#include <boost/url/parse.hpp>

#include "clients/linux/Platform/opener/url_opener.hpp"
#include "clients/linux/Platform/settings/settings.hpp"

namespace nv::ui {

namespace {

constexpr const char* kDefaultBotHandle = "@neravel_auth_bot";
constexpr const char* kDefaultBotLink = "https://t.me/neravel_auth_bot";

// An absolute link an opener can take.
bool absoluteLink(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed && platform::openableURL(url);
}

}  // namespace

std::optional<std::string> privacyPolicyURL(const std::optional<std::string>& setting) {
  if (!setting) return std::nullopt;
  auto parsed = boost::urls::parse_uri(*setting);
  if (!parsed || parsed->scheme() != "https") return std::nullopt;
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  return *setting;
}

std::optional<std::string> privacyPolicyURL() { return privacyPolicyURL(settings::get("NeravelPrivacyPolicyURL")); }

SignInBot signInBot() {
  SignInBot bot{settings::get("NeravelSignInBot").value_or(kDefaultBotHandle),
                settings::get("NeravelSignInBotURL").value_or(kDefaultBotLink)};
  if (bot.handle.empty()) bot.handle = kDefaultBotHandle;
  // Handle and link fall back separately. "t.me/some_bot" has no scheme, so it fails to parse and
  // the default link is used.
  if (!absoluteLink(bot.link)) bot.link = kDefaultBotLink;
  return bot;
}

ConnectionLinks::ConnectionLinks(QObject* parent)
    : QObject(parent), support_(supportLink()), policy_(privacyPolicyURL()), bot_(signInBot()) {}

void ConnectionLinks::setDashboard(QObject* dashboard) {
  // Null or an object of another type casts to null and detaches the current dashboard.
  auto* view = qobject_cast<DashboardView*>(dashboard);
  if (view == view_) return;
  view_ = view;
  emit changed();
}

void ConnectionLinks::openSupport() { open(support_); }

void ConnectionLinks::openPrivacyPolicy() {
  if (policy_) open(*policy_);
}

void ConnectionLinks::openBot() { open(bot_.link); }

void ConnectionLinks::open(const std::string& url) {
  if (view_) view_->openLink(url);
}

}  // namespace nv::ui
