// The links of the sign-in, welcome, help and privacy views: the support chat, the sign-in bot
// and the privacy policy page. Each opens through the dashboard's link opener, in a process of
// its own.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>
#include <string>

#include "clients/linux/App/ui/dashboard/dashboard_view.hpp"

namespace nv::ui {

// The privacy policy page from the setting's value: an absolute URL whose scheme is exactly
// "https" and which names a host; anything else gives no link.
std::optional<std::string> privacyPolicyURL(const std::optional<std::string>& setting);
// The setting "NeravelPrivacyPolicyURL" through the rule above.
std::optional<std::string> privacyPolicyURL();

struct SignInBot {
  std::string handle;  // as the messenger writes it, with its at-sign
  std::string link;    // the bot's chat
};
// The settings "NeravelSignInBot" and "NeravelSignInBotURL", else the build's own.
SignInBot signInBot();

class ConnectionLinks : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* dashboard READ dashboardObject WRITE setDashboard NOTIFY changed)
  Q_PROPERTY(QString supportURL READ supportURL CONSTANT)
  // Empty: no link.
  Q_PROPERTY(QString privacyPolicyURL READ privacyPolicyURLText CONSTANT)
  Q_PROPERTY(QString botHandle READ botHandle CONSTANT)
  Q_PROPERTY(QString botURL READ botURL CONSTANT)

 public:
  explicit ConnectionLinks(QObject* parent = nullptr);

  QObject* dashboardObject() const { return view_; }
  void setDashboard(QObject* dashboard);
  QString supportURL() const { return QString::fromStdString(support_); }
  QString privacyPolicyURLText() const { return QString::fromStdString(policy_.value_or("")); }
  QString botHandle() const { return QString::fromStdString(bot_.handle); }
  QString botURL() const { return QString::fromStdString(bot_.link); }

  Q_INVOKABLE void openSupport();
  Q_INVOKABLE void openPrivacyPolicy();
  Q_INVOKABLE void openBot();

 signals:
  void changed();

 private:
  void open(const std::string& url);

  QPointer<DashboardView> view_;
  std::string support_;
  std::optional<std::string> policy_;
  SignInBot bot_;
};

}  // namespace nv::ui
