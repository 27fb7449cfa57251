/*
 * Supplies the help panel's two configurable values and acts on the row the user picks. Each
 * settings lookup falls back to a constant here when the stored value is unusable, so callers get
 * a non-empty string. A picked row either opens a link or records an event and replaces the
 * dashboard's sheet.
 */
#include "clients/linux/App/ui/dashboard/help_panel.hpp"

#include "clients/linux/App/ui/dashboard/dashboard_view.hpp"
#include "clients/linux/Platform/settings/settings.hpp"

namespace nv::ui {

namespace {

constexpr const char* kDefaultSupportHandle = "neravel_support";
constexpr const char* kDefaultDownloadsLink = "https://neravel.app/download";

// Requires "://" as well as openableURL, so "neravel.app/download" without a scheme fails and
// downloadsLink returns the default.
bool absoluteLink(const std::string& link) {
  return platform::openableURL(link) && link.find("://") != std::string::npos;
}

}  // namespace

std::string supportHandle() {
  // An unset and an empty setting both end in the default.
  auto handle = settings::get("NeravelSupportHandle").value_or("");
  return handle.empty() ? kDefaultSupportHandle : handle;
}

std::string downloadsLink() {
  auto link = settings::get("NeravelDownloadsURL").value_or(kDefaultDownloadsLink);
  return absoluteLink(link) ? link : kDefaultDownloadsLink;
}

QString DashboardView::supportHandleText() const { return QString::fromStdString(supportHandle()); }

void DashboardView::helpSelected(const QString& row) {
  if (row == QLatin1String("support")) {
    openLink(supportLink());
  } else if (row == QLatin1String("howTo")) {
    vpn_->record("ui_help", {{"phase", "opened"}});
    setSheet(DashboardSheet{DashboardSheet::Help{}});
  } else if (row == QLatin1String("downloads")) {
    openLink(downloadsLink());
  } else if (row == QLatin1String("journal")) {
    vpn_->record("ui_diagnostics", {{"phase", "opened"}});
    setSheet(DashboardSheet{DashboardSheet::Journal{}});
  }
}

}  // namespace nv::ui
