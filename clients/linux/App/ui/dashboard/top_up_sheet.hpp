// The top-up sheet's state: the amount as typed, the error line and whether a payment request
// runs. Paying asks the controller for the payment page and hands it to the link opener, whose
// own answer (the opening process's exit status) decides whether the sheet closes. Main thread
// only; a request outlives the sheet that started it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace nv::ui {

class DashboardView;

// A whole number as the field holds it: one optional "+" or "-", then ASCII digits and nothing
// else, within 64 bits. No locale takes part.
std::optional<int64_t> parseAmount(std::string_view text);
// "180 ₽": the number in plain digits, no grouping, a minus when negative.
std::string roubles(int64_t amount);
// The text a sheet shows of any error it receives, a cancellation included.
std::string sheetErrorText(const std::exception_ptr& error);

inline constexpr int64_t kTopUpPresets[] = {180, 360, 540};
inline constexpr const char* kPaymentPageRefused = "Не удалось открыть страницу оплаты.";

class TopUpSheetState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* dashboard READ dashboardObject WRITE setDashboard NOTIFY dashboardChanged)
  Q_PROPERTY(QString amount READ amount WRITE setAmount NOTIFY changed)
  Q_PROPERTY(QVariant message READ messageValue NOTIFY changed)
  Q_PROPERTY(bool working READ working NOTIFY changed)
  Q_PROPERTY(QString payTitle READ payTitle NOTIFY changed)
  Q_PROPERTY(QVariantList presets READ presets CONSTANT)

 public:
  explicit TopUpSheetState(QObject* parent = nullptr);

  QObject* dashboardObject() const;
  void setDashboard(QObject* dashboard);

  QString amount() const { return amount_; }
  void setAmount(const QString& amount);
  const std::optional<std::string>& message() const { return message_; }
  QVariant messageValue() const;
  bool working() const { return working_; }
  QString payTitle() const;
  // [{title: "180 ₽", amount: "180"}, ...]
  QVariantList presets() const;

  Q_INVOKABLE void choosePreset(int index);
  // The primary button: an invalid amount shows its message and sends nothing.
  Q_INVOKABLE void pay();

  // Set by the request's outcome.
  void finish(bool accepted);
  void fail(const std::exception_ptr& error);

 signals:
  void dashboardChanged();
  void changed();
  // The payment page opened: the sheet closes.
  void dismissRequested();

 private:
  void setMessage(std::optional<std::string> text);
  void setWorking(bool on);

  QPointer<DashboardView> dashboard_;
  QString amount_ = QStringLiteral("180");
  std::optional<std::string> message_;
  bool working_ = false;
};

}  // namespace nv::ui
