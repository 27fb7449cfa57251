// The state of the window's dashboard and its actions, which QML draws and calls. Everything the
// dashboard shows of the application comes from the controller's published properties; its own
// state is presentational: which sheet, which alert, which of the user's actions are running.
// Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "clients/linux/App/controller/vpn_controller.hpp"
#include "clients/linux/App/ui/dashboard/dashboard_sheet.hpp"
#include "clients/linux/App/ui/dashboard/status_texts.hpp"
#include "clients/linux/Platform/opener/url_opener.hpp"

namespace nv::ui {

// The settings flag set once the user was shown the privacy notice.
inline constexpr const char* kPrivacyFlag = "hasReadVPNPrivacyDisclosure";
// The service's support chat: the setting "NeravelSupportURL", else the build's own.
std::string supportLink();

class DashboardView : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* vpn READ vpnObject CONSTANT)
  Q_PROPERTY(bool hasReadPrivacyDisclosure READ hasReadPrivacyDisclosure WRITE setHasReadPrivacyDisclosure NOTIFY changed)
  Q_PROPERTY(bool sceneActive READ sceneActive WRITE setSceneActive NOTIFY changed)
  Q_PROPERTY(QString sheetID READ sheetID NOTIFY sheetChanged)
  Q_PROPERTY(QString sheetKind READ sheetKind NOTIFY sheetChanged)
  Q_PROPERTY(QString sheetTitle READ sheetTitle NOTIFY sheetChanged)
  Q_PROPERTY(QString sheetSymbol READ sheetSymbol NOTIFY sheetChanged)
  Q_PROPERTY(QString sheetCloseTitle READ sheetCloseTitle NOTIFY sheetChanged)
  Q_PROPERTY(bool picking READ picking WRITE setPicking NOTIFY changed)
  Q_PROPERTY(bool reading READ reading NOTIFY changed)
  Q_PROPERTY(bool preparingConnection READ preparingConnection NOTIFY changed)
  Q_PROPERTY(bool confirmRemoval READ confirmRemoval WRITE setConfirmRemoval NOTIFY changed)
  Q_PROPERTY(QVariant errorText READ errorTextValue NOTIFY changed)
  Q_PROPERTY(bool showingHelp READ showingHelp WRITE setShowingHelp NOTIFY changed)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  Q_PROPERTY(QString statusTitle READ statusTitleValue NOTIFY changed)
  Q_PROPERTY(QVariant statusHint READ statusHintValue NOTIFY changed)
  Q_PROPERTY(bool catalogWarningShown READ catalogWarningShown NOTIFY changed)
  Q_PROPERTY(QString catalogWarningMessage READ catalogWarningMessage NOTIFY changed)
  Q_PROPERTY(QVariantList profileMenuItems READ profileMenuItems NOTIFY changed)
  Q_PROPERTY(bool profileMenuEnabled READ profileMenuEnabled NOTIFY changed)
  Q_PROPERTY(QString supportHandle READ supportHandleText CONSTANT)

 public:
  struct Options {
    // Where links open: in a process of their own, never in this one.
    std::shared_ptr<platform::URLOpener> opener;
    // The clock of the activation's wait while the controller is busy.
    std::shared_ptr<app::tasks::Clock> clock;
  };

  DashboardView(std::shared_ptr<app::VPNController> vpn, Options options, QObject* parent = nullptr);
  ~DashboardView() override;

  app::VPNController& vpn() const { return *vpn_; }
  QObject* vpnObject() const { return vpn_.get(); }
  // Where the dashboard's sheets open links.
  const std::shared_ptr<platform::URLOpener>& opener() const { return options_.opener; }

  // ---- State ----------------------------------------------------------------------------
  bool hasReadPrivacyDisclosure() const { return privacyRead_; }
  // Written to the settings file at once.
  void setHasReadPrivacyDisclosure(bool read);
  // Whether the window is the active one: the scene phase.
  bool sceneActive() const { return sceneActive_; }
  void setSceneActive(bool active);
  const std::optional<DashboardSheet>& sheet() const { return sheet_; }
  void setSheet(std::optional<DashboardSheet> sheet);
  bool picking() const { return picking_; }
  void setPicking(bool on);
  bool reading() const { return reading_; }
  bool preparingConnection() const { return preparingConnection_; }
  bool confirmRemoval() const { return confirmRemoval_; }
  void setConfirmRemoval(bool on);
  const std::optional<std::string>& errorText() const { return errorText_; }
  bool showingHelp() const { return showingHelp_; }
  void setShowingHelp(bool on);
  // Set by the dashboard's own tasks.
  void setReading(bool on);
  void setPreparingConnection(bool on);

  // ---- Derived --------------------------------------------------------------------------
  bool signedIn() const { return vpn_->session().has_value(); }
  StatusSnapshot snapshot() const;
  bool catalogWarningShown() const;
  struct MenuItem {
    std::string id;  // "details", "refresh", "useSaved", "import", "remove"
    std::string text;
    bool destructive = false;
  };
  std::vector<MenuItem> menuItems() const;
  bool profileMenuEnabled() const { return !vpn_->busy() && !reading_; }

  // ---- Actions --------------------------------------------------------------------------
  // An error of an action as the one error alert: cancellations and the missing catalogue show
  // nothing; lines ending in the time-out message are left out.
  void report(const std::exception_ptr& error);
  // The file picker's outcome: the picked files, or its error.
  using PickResult = std::variant<std::vector<std::filesystem::path>, std::exception_ptr>;
  void importFile(PickResult result);

  Q_INVOKABLE void shown();
  Q_INVOKABLE void primary();
  Q_INVOKABLE void requestImport();
  Q_INVOKABLE void importPicked(const QUrl& file);
  Q_INVOKABLE void importCancelled();
  Q_INVOKABLE void chooseMenuItem(const QString& id);
  Q_INVOKABLE void confirmRemove();
  Q_INVOKABLE void dismissError();
  Q_INVOKABLE void catalogContinue();
  Q_INVOKABLE void catalogSupport();
  Q_INVOKABLE void catalogDismissed();
  Q_INVOKABLE void toggleHelp();
  Q_INVOKABLE void openAccount();
  // Sheets without a value of their own by kind: "email", "telegram", "help", "journal",
  // "topUp", "account", "servers", "privacy".
  Q_INVOKABLE void presentSheet(const QString& kind);
  Q_INVOKABLE void closeSheet();
  // Hands the link to the opener, off the main thread.
  void openLink(const std::string& url);

  // ---- The help panel and the sheets with state of their own (help_panel.cpp, dashboard_sheets.cpp)
  // The help panel's rows that open something: "support", "howTo", "downloads", "journal".
  Q_INVOKABLE void helpSelected(const QString& row);
  QString supportHandleText() const;
  // A new object for the sheet being presented, owned by `owner` (the sheet's item); none when
  // that sheet is not the one presented.
  Q_INVOKABLE QObject* makeImportSheet(QObject* owner);
  Q_INVOKABLE QObject* makeJournalSheet(QObject* owner);
  Q_INVOKABLE QObject* makeJournalReport(QObject* owner);
  // The rows of the presented profile sheet: label and value of each.
  Q_INVOKABLE QVariantList profileDetails() const;

  QString sheetID() const;
  QString sheetKind() const;
  QString sheetTitle() const;
  QString sheetSymbol() const;
  QString sheetCloseTitle() const;
  QVariant errorTextValue() const;
  QString statusTitleValue() const;
  QVariant statusHintValue() const;
  QString catalogWarningMessage() const;
  QVariantList profileMenuItems() const;

 signals:
  void changed();
  void sheetChanged();
  // The activation is about to run the controller's refresh.
  void refreshStarted();

 public:
  // What the dashboard's running tasks hold of it.
  struct Tasks;

 private:
  void setErrorText(std::optional<std::string> text);
  void restartActivation();
  void sessionPresenceChanged(bool none);

  std::shared_ptr<app::VPNController> vpn_;
  Options options_;
  std::shared_ptr<Tasks> tasks_;

  bool privacyRead_ = false;
  bool sceneActive_ = false;
  std::optional<DashboardSheet> sheet_;
  bool picking_ = false;
  bool reading_ = false;
  bool preparingConnection_ = false;
  bool confirmRemoval_ = false;
  std::optional<std::string> errorText_;
  bool showingHelp_ = false;

  bool wasShown_ = false;
  std::optional<bool> activationKey_;
  bool sessionNone_ = true;
};

}  // namespace nv::ui
