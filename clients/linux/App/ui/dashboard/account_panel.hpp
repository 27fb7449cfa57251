// The account panel of the account sheet: who is signed in, the balance in roubles and the last
// account message, with top-up, refresh and sign-out. It keeps no state: every value is read
// from the controller when asked. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <optional>
#include <string>

namespace nv::ui {

class DashboardView;

// "Аккаунт Telegram" for a label made of "Telegram " and more, else "Аккаунт".
std::string accountSubtitle(const std::string& label);

class AccountPanelState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* dashboard READ dashboardObject WRITE setDashboard NOTIFY changed)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  Q_PROPERTY(QString label READ label NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(bool balanceKnown READ balanceKnown NOTIFY changed)
  // "1500 ₽", or "Баланс пока неизвестен" while the account is not known.
  Q_PROPERTY(QString balanceText READ balanceText NOTIFY changed)
  // The visible account message, or undefined.
  Q_PROPERTY(QVariant message READ messageValue NOTIFY changed)

 public:
  explicit AccountPanelState(QObject* parent = nullptr);

  QObject* dashboardObject() const;
  void setDashboard(QObject* dashboard);

  bool signedIn() const;
  QString label() const;
  QString subtitle() const;
  bool balanceKnown() const;
  QString balanceText() const;
  std::optional<std::string> message() const;
  QVariant messageValue() const;

  // The top-up sheet in place of this one.
  Q_INVOKABLE void topUp();
  Q_INVOKABLE void refresh();
  // Closes the sheet first, then signs out here and at the portal.
  Q_INVOKABLE void signOut();

 signals:
  void changed();

 private:
  QPointer<DashboardView> dashboard_;
  QMetaObject::Connection watch_;
};

}  // namespace nv::ui
