/*
 * Chooses the links, the fallback application and the instruction that lead the user to the tunnel
 * service, and opens the first of them that works. forSystem() reads each value from the settings
 * and falls back to the built-in set for systems with or without systemd; current() picks the set
 * by looking at the running system. openNetworkExtensions() then hands the choice to the
 * process-wide opener, which is created on first use and kept behind a mutex.
 */
#include "clients/linux/App/vpnsettings/vpn_settings.hpp"

#include <unistd.h>

#include <mutex>
#include <sstream>

#include "clients/linux/Platform/settings/settings.hpp"

namespace nv::app {

namespace {

// Linux defaults. With systemd the host is a system service: Cockpit's page of that service is
// where it is enabled and started without a terminal. The desktop's settings application is the
// fallback, as the system settings application is elsewhere.
struct Defaults {
  const char* panes;
  const char* instructions;
};
constexpr Defaults withSystemd{
    "http://localhost:9090/system/services#/neravel-tunnel.service",
    "Включите службу neravel-tunnel: выполните «sudo systemctl enable --now neravel-tunnel» и подключите VPN."};
constexpr Defaults withoutSystemd{
    "", "Запустите neravel-tunnel от имени администратора и подключите VPN."};
constexpr const char* defaultApplication = "org.gnome.Settings";

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  // Extraction skips runs of white space, so double blanks make no empty links and a blank string
  // gives an empty list.
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::mutex openerMu;
std::shared_ptr<platform::URLOpener>& openerSlot() {
  // Allocated and never deleted, so the slot stays valid while other static objects are destroyed
  // at exit.
  static auto* slot = new std::shared_ptr<platform::URLOpener>(std::make_shared<platform::XdgURLOpener>());
  return *slot;
}

}  // namespace

// This directory exists when systemd was booted as the init system; having its files installed is
// not enough.
bool MacVPNSettings::systemdRuns() { return ::access("/run/systemd/system", F_OK) == 0; }

MacVPNSettings::Choice MacVPNSettings::forSystem(bool systemd) {
  const auto& d = systemd ? withSystemd : withoutSystemd;
  const char* suffix = systemd ? "" : "WithoutSystemd";
  Choice c;
  c.panes = words(settings::get(std::string("NeravelSettingsPanes") + suffix).value_or(d.panes));
  // This key takes no suffix: both kinds of system share one application.
  c.application = settings::get("NeravelSettingsApplication").value_or(defaultApplication);
  c.instructions = settings::get(std::string("NeravelExtensionInstructions") + suffix).value_or(d.instructions);
  return c;
}

MacVPNSettings::Choice MacVPNSettings::current() { return forSystem(systemdRuns()); }

std::string MacVPNSettings::extensionInstructions() { return current().instructions; }

void MacVPNSettings::openNetworkExtensions() { openNetworkExtensions(opener(), current()); }

void MacVPNSettings::openNetworkExtensions(platform::URLOpener& opener, const Choice& choice) {
  for (const auto& pane : choice.panes) {
    // An entry that is no openable link is passed over without a call to the opener, and the next
    // one gets its turn.
    if (!platform::openableURL(pane)) continue;
    if (opener.open(pane)) return;
  }
  // An empty id turns the fallback off.
  if (choice.application.empty()) return;
  if (auto entry = opener.applicationLocation(choice.application)) opener.openApplication(*entry);
}

platform::URLOpener& MacVPNSettings::opener() {
  std::lock_guard lk(openerMu);
  return *openerSlot();
}

void MacVPNSettings::useOpener(std::shared_ptr<platform::URLOpener> o) {
  std::lock_guard lk(openerMu);
  openerSlot() = std::move(o);
}

}  // namespace nv::app
