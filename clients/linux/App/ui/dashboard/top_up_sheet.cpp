#include "clients/linux/App/ui/dashboard/top_up_sheet.hpp"

#include <QVariantMap>

#include <limits>

#include "clients/linux/App/account/account_issue.hpp"
#include "clients/linux/App/ui/dashboard/dashboard_view.hpp"

namespace nv::ui {

namespace tasks = app::tasks;

namespace {

// Link openers wait for the opening process; never on the main thread. Process-wide, so a
// closed sheet never waits for its opener.
tasks::BlockingPool& linkPool() {
  static tasks::BlockingPool pool(2);
  return pool;
}

// Holds the sheet weakly: closing the sheet does not end the request, and its outcome then
// changes nothing.
tasks::Async<void> payAndOpen(QPointer<TopUpSheetState> sheet, std::shared_ptr<app::VPNController> vpn,
                              std::shared_ptr<platform::URLOpener> opener, int64_t amount) {
  std::string url;
  std::exception_ptr failed;
  try {
    auto link = vpn->payment(amount);
    url = co_await link;
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    if (sheet) sheet->fail(failed);
    co_return;
  }
  bool accepted = false;
  try {
    auto opening = tasks::offThread([opener, url] { return opener->open(url); }, linkPool());
    accepted = co_await opening;
  } catch (...) {
    accepted = false;
  }
  if (sheet) sheet->finish(accepted);
}

}  // namespace

std::optional<int64_t> parseAmount(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const uint64_t digit = uint64_t(ch - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (!negative) return int64_t(value);
  return value == limit ? std::numeric_limits<int64_t>::min() : -int64_t(value);
}

std::string roubles(int64_t amount) { return std::to_string(amount) + " ₽"; }

std::string sheetErrorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const app::AccountIssue& e) {
    return e.errorDescription();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string();
  }
}

TopUpSheetState::TopUpSheetState(QObject* parent) : QObject(parent) {}

QObject* TopUpSheetState::dashboardObject() const { return dashboard_.data(); }

void TopUpSheetState::setDashboard(QObject* dashboard) {
  auto* view = qobject_cast<DashboardView*>(dashboard);
  if (view == dashboard_) return;
  dashboard_ = view;
  emit dashboardChanged();
}

void TopUpSheetState::setAmount(const QString& amount) {
  if (amount == amount_) return;
  amount_ = amount;
  emit changed();
}

QVariant TopUpSheetState::messageValue() const {
  return message_ ? QVariant(QString::fromStdString(*message_)) : QVariant();
}

QString TopUpSheetState::payTitle() const {
  return working_ ? QStringLiteral("Получаем ссылку…") : QStringLiteral("Перейти к оплате");
}

QVariantList TopUpSheetState::presets() const {
  QVariantList list;
  for (int64_t p : kTopUpPresets) {
    QVariantMap m;
    m.insert(QStringLiteral("title"), QString::fromStdString(roubles(p)));
    m.insert(QStringLiteral("amount"), QString::number(p));
    list.push_back(m);
  }
  return list;
}

void TopUpSheetState::choosePreset(int index) {
  if (index < 0 || size_t(index) >= std::size(kTopUpPresets)) return;
  setAmount(QString::number(kTopUpPresets[index]));
}

void TopUpSheetState::pay() {
  // The button is disabled meanwhile; one request at a time.
  if (working_ || !dashboard_) return;
  const auto value = parseAmount(amount_.toStdString());
  if (!value || *value <= 0) {
    setMessage(app::AccountIssue(app::AccountIssue::Case::amount).errorDescription());
    return;
  }
  // The line keeps its message until the outcome replaces it.
  setWorking(true);
  auto& vpn = dashboard_->vpn();
  tasks::spawn(payAndOpen(QPointer<TopUpSheetState>(this), vpn.shared_from_this(), dashboard_->opener(), *value));
}

void TopUpSheetState::finish(bool accepted) {
  setWorking(false);
  if (accepted) emit dismissRequested();
  else setMessage(std::string(kPaymentPageRefused));
}

void TopUpSheetState::fail(const std::exception_ptr& error) {
  setWorking(false);
  // A message of only the time-out line clears the line.
  setMessage(app::AccountIssue::visibleMessage(sheetErrorText(error)));
}

void TopUpSheetState::setMessage(std::optional<std::string> text) {
  message_ = std::move(text);
  emit changed();
}

void TopUpSheetState::setWorking(bool on) {
  if (working_ == on) return;
  working_ = on;
  emit changed();
}

}  // namespace nv::ui
