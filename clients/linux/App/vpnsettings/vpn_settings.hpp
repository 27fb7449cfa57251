// Where the user allows the tunnel host, and the one-line instruction that says so. Both come
// from the settings, in two sets: one for systems that run systemd, one for the others.
//
//   NeravelSettingsPanes                     links tried in order (systemd)
//   NeravelSettingsPanesWithoutSystemd       links tried in order (no systemd)
//   NeravelSettingsApplication               desktop entry id opened when no link opens
//   NeravelExtensionInstructions             the instruction (systemd)
//   NeravelExtensionInstructionsWithoutSystemd
// Links are separated by whitespace. The defaults are under defaults() in the source.
#pragma once

#include <string>
#include <vector>

#include "clients/linux/Platform/opener/url_opener.hpp"

namespace nv::app {

class MacVPNSettings {
 public:
  MacVPNSettings() = delete;

  struct Choice {
    std::vector<std::string> panes;
    std::string application;
    std::string instructions;
  };
  // The set for this system, from the settings and the defaults.
  static Choice current();
  static Choice forSystem(bool systemd);
  // True when systemd is the service manager.
  static bool systemdRuns();

  static std::string extensionInstructions();
  // Opens the first link that opens, else the settings application when it is found; reports
  // nothing.
  static void openNetworkExtensions();
  static void openNetworkExtensions(platform::URLOpener& opener, const Choice& choice);

  // The process's opener (xdg-open); tests put a fake in its place.
  static platform::URLOpener& opener();
  static void useOpener(std::shared_ptr<platform::URLOpener> opener);
};

}  // namespace nv::app
