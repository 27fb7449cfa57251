// The sign-in sheet's form: the identity stage asks for an e-mail address or a numeric Telegram
// ID and requests a one-time code; the code stage takes the code and signs in. Neither field
// filters what is typed: the account client validates, through the controller, and its error
// text becomes the sheet's message. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>
#include <string>

#include "clients/linux/App/account/records.hpp"
#include "clients/linux/App/ui/dashboard/connection_links.hpp"
#include "clients/linux/App/ui/dashboard/dashboard_view.hpp"

namespace nv::ui {

struct SignInForm {
  bool telegram = false;
  std::string identity;
  std::string code;
  // Present: the code stage.
  std::optional<app::AccountChallenge> challenge;
  bool working = false;
};

// What the sheet shows for a form, a pure function of it.
struct SignInTexts {
  std::string title;
  std::string symbol;
  std::string hint;
  std::string fieldLabel;
  std::string placeholder;
  std::string fieldAccessibleName;
  std::string primaryTitle;
  bool primaryEnabled = false;
  std::string changeTitle;  // the code stage's "change identity" button
  bool botLinkShown = false;
  std::string botLinkTitle;
};
SignInTexts signInTexts(const SignInForm& form, const SignInBot& bot);

// The message of a failed request: the error's text without its time-out lines; none for no line.
std::optional<std::string> signInMessage(const std::exception_ptr& error);

class AccountSignIn : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* dashboard READ dashboardObject WRITE setDashboard NOTIFY changed)
  Q_PROPERTY(bool telegram READ telegram WRITE setTelegram NOTIFY changed)
  Q_PROPERTY(QString identity READ identity WRITE setIdentity NOTIFY changed)
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)
  Q_PROPERTY(bool codeStage READ codeStage NOTIFY changed)
  Q_PROPERTY(bool working READ working NOTIFY changed)
  Q_PROPERTY(QVariant message READ messageValue NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString symbol READ symbol NOTIFY changed)
  Q_PROPERTY(QString hint READ hint NOTIFY changed)
  Q_PROPERTY(QString fieldLabel READ fieldLabel NOTIFY changed)
  Q_PROPERTY(QString placeholder READ placeholder NOTIFY changed)
  Q_PROPERTY(QString fieldAccessibleName READ fieldAccessibleName NOTIFY changed)
  Q_PROPERTY(QString primaryTitle READ primaryTitle NOTIFY changed)
  Q_PROPERTY(bool primaryEnabled READ primaryEnabled NOTIFY changed)
  Q_PROPERTY(QString changeTitle READ changeTitle NOTIFY changed)
  Q_PROPERTY(bool botLinkShown READ botLinkShown NOTIFY changed)
  Q_PROPERTY(QString botLinkTitle READ botLinkTitle NOTIFY changed)

 public:
  explicit AccountSignIn(QObject* parent = nullptr);
  ~AccountSignIn() override;

  QObject* dashboardObject() const { return view_; }
  void setDashboard(QObject* dashboard);
  // Fixed when the sheet is made.
  bool telegram() const { return form_.telegram; }
  void setTelegram(bool telegram);
  QString identity() const { return QString::fromStdString(form_.identity); }
  void setIdentity(const QString& text);
  QString code() const { return QString::fromStdString(form_.code); }
  void setCode(const QString& text);
  bool codeStage() const { return form_.challenge.has_value(); }
  bool working() const { return form_.working; }
  QVariant messageValue() const;
  const std::optional<std::string>& message() const { return message_; }

  QString title() const { return text(&SignInTexts::title); }
  QString symbol() const { return text(&SignInTexts::symbol); }
  QString hint() const { return text(&SignInTexts::hint); }
  QString fieldLabel() const { return text(&SignInTexts::fieldLabel); }
  QString placeholder() const { return text(&SignInTexts::placeholder); }
  QString fieldAccessibleName() const { return text(&SignInTexts::fieldAccessibleName); }
  QString primaryTitle() const { return text(&SignInTexts::primaryTitle); }
  bool primaryEnabled() const { return signInTexts(form_, bot_).primaryEnabled; }
  QString changeTitle() const { return text(&SignInTexts::changeTitle); }
  bool botLinkShown() const { return signInTexts(form_, bot_).botLinkShown; }
  QString botLinkTitle() const { return text(&SignInTexts::botLinkTitle); }

  // The one way a request starts; does nothing while one runs.
  Q_INVOKABLE void submit();
  // Back to the identity stage with the identity as typed.
  Q_INVOKABLE void changeIdentity();
  // Back to the identity stage, and a new code for the same identity at once.
  Q_INVOKABLE void requestNewCode();
  Q_INVOKABLE void openBot();

 signals:
  void changed();
  // Signed in: the sheet closes itself.
  void finished();

 public:
  struct Tasks;
  // The end of the running request: its challenge, a sign-in, or its error.
  void finish(const std::optional<app::AccountChallenge>& challenge, bool signedIn, const std::exception_ptr& failed);

 private:
  QString text(std::string SignInTexts::*member) const {
    return QString::fromStdString(signInTexts(form_, bot_).*member);
  }

  QPointer<DashboardView> view_;
  std::shared_ptr<Tasks> tasks_;
  SignInForm form_;
  std::optional<std::string> message_;
  SignInBot bot_;
};

}  // namespace nv::ui
