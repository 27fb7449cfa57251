#include "clients/linux/App/ui/dashboard/sign_in_sheet.hpp"

#include "clients/linux/App/account/account_issue.hpp"
#include "clients/linux/App/ui/dashboard/controller_calls.hpp"

namespace nv::ui {

namespace tasks = app::tasks;

// What a running request holds of its form: the form may close before the request ends.
struct AccountSignIn::Tasks {
  AccountSignIn* form = nullptr;
};

namespace {

tasks::Async<void> runRequest(std::weak_ptr<AccountSignIn::Tasks> weak, std::shared_ptr<app::VPNController> vpn,
                              SignInForm form) {
  std::optional<app::AccountChallenge> challenge;
  bool signedIn = false;
  std::exception_ptr failed;
  try {
    if (form.challenge) {
      auto op = calls::signIn(vpn, *form.challenge, form.code);
      co_await op;
      signedIn = true;
    } else {
      auto op = calls::requestCode(vpn, form.identity, form.telegram);
      challenge = co_await op;
    }
  } catch (...) {
    failed = std::current_exception();
  }
  auto t = weak.lock();
  if (t && t->form) t->form->finish(challenge, signedIn, failed);
}

}  // namespace

SignInTexts signInTexts(const SignInForm& f, const SignInBot& bot) {
  SignInTexts t;
  const bool codeStage = f.challenge.has_value();
  t.title = codeStage ? "Код для входа" : f.telegram ? "Вход через Telegram" : "Вход по email";
  t.symbol = f.telegram ? "paperplane" : "envelope";
  if (codeStage) {
    t.hint = f.challenge->telegram ? "Введите код, который бот отправил в Telegram."
                                   : "Введите код из письма на " + f.challenge->identity + ".";
    t.fieldLabel = "Одноразовый код";
    t.placeholder = "12345678";
    t.fieldAccessibleName = "Одноразовый код";
  } else if (f.telegram) {
    t.hint = "Введите ваш числовой Telegram ID. Его можно получить в боте " + bot.handle +
             ", в разделе Кабинет. Код придёт в боте " + bot.handle + ".";
    t.fieldLabel = "Telegram ID";
    t.placeholder = "123456789";
    t.fieldAccessibleName = "Числовой Telegram ID";
  } else {
    t.hint = "Введите адрес почты, на который отправить код для входа.";
    t.fieldLabel = "Email";
    t.placeholder = "name@example.com";
    t.fieldAccessibleName = "Электронная почта";
  }
  t.primaryTitle = f.working ? "Подождите…" : codeStage ? "Войти" : "Получить код";
  // Any text counts, spaces included.
  t.primaryEnabled = !f.working && !(codeStage ? f.code : f.identity).empty();
  t.changeTitle = f.telegram ? "Изменить Telegram ID" : "Изменить email";
  t.botLinkShown = !codeStage && f.telegram;
  t.botLinkTitle = "Открыть бот " + bot.handle;
  return t;
}

std::optional<std::string> signInMessage(const std::exception_ptr& error) {
  std::optional<std::string> text;
  try {
    std::rethrow_exception(error);
  } catch (const app::AccountIssue& e) {
    text = e.errorDescription();
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = std::string();
  }
  return app::AccountIssue::visibleMessage(text);
}

AccountSignIn::AccountSignIn(QObject* parent)
    : QObject(parent), tasks_(std::make_shared<Tasks>()), bot_(signInBot()) {
  tasks_->form = this;
}

// A request still running completes in the controller; nothing more is shown of it.
AccountSignIn::~AccountSignIn() { tasks_->form = nullptr; }

void AccountSignIn::setDashboard(QObject* dashboard) {
  auto* view = qobject_cast<DashboardView*>(dashboard);
  if (view == view_) return;
  view_ = view;
  emit changed();
}

void AccountSignIn::setTelegram(bool telegram) {
  if (form_.telegram == telegram) return;
  form_.telegram = telegram;
  emit changed();
}

void AccountSignIn::setIdentity(const QString& text) {
  auto s = text.toStdString();
  if (s == form_.identity) return;
  form_.identity = std::move(s);
  emit changed();
}

void AccountSignIn::setCode(const QString& text) {
  auto s = text.toStdString();
  if (s == form_.code) return;
  form_.code = std::move(s);
  emit changed();
}

QVariant AccountSignIn::messageValue() const {
  return message_ ? QVariant(QString::fromStdString(*message_)) : QVariant();
}

void AccountSignIn::submit() {
  if (form_.working || !view_) return;
  form_.working = true;
  message_.reset();
  emit changed();
  tasks::spawn(runRequest(tasks_, view_->vpn().shared_from_this(), form_));
}

void AccountSignIn::finish(const std::optional<app::AccountChallenge>& challenge, bool signedIn,
                           const std::exception_ptr& failed) {
  if (failed) message_ = signInMessage(failed);
  else if (challenge) form_.challenge = challenge;
  form_.working = false;
  emit changed();
  if (signedIn) emit finished();
}

void AccountSignIn::changeIdentity() {
  if (form_.working) return;
  form_.challenge.reset();
  form_.code.clear();
  message_.reset();
  emit changed();
}

void AccountSignIn::requestNewCode() {
  if (form_.working) return;
  form_.challenge.reset();
  form_.code.clear();
  emit changed();
  submit();
}

void AccountSignIn::openBot() {
  if (view_) view_->openLink(bot_.link);
}

}  // namespace nv::ui
