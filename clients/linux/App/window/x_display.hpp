// For the window's tests: an Xvfb server of the test's own, and what a window manager would see
// of the application's windows on it, through xcb.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"

namespace nv::app::testing {

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits until the file holds a match of pattern; its first group, or empty after the time.
inline std::string waitForLine(const std::filesystem::path& file, const std::regex& pattern, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::smatch m;
    const std::string text = readFile(file);
    if (std::regex_search(text, m, pattern)) return m[1];
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

// Xvfb on a display number it picks itself; ended when the object goes.
class Xvfb {
 public:
  explicit Xvfb(const std::filesystem::path& work)
      : log_(work / "xvfb.log"),
        child_({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, log_) {
    if (child_.started())
      display_ = waitForLine(log_, std::regex("^([0-9]+)\\s*$", std::regex::multiline), std::chrono::seconds(20));
  }
  bool ok() const { return !display_.empty(); }
  // ":N"
  std::string display() const { return ":" + display_; }
  std::string log() const { return readFile(log_); }

 private:
  std::filesystem::path log_;
  nv::testing::Child child_;
  std::string display_;
};

struct XWindow {
  xcb_window_t id = 0;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  std::string title;
};

class XDisplay {
 public:
  explicit XDisplay(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}
  ~XDisplay() {
    if (c_) xcb_disconnect(c_);
  }
  bool ok() const { return c_ && !xcb_connection_has_error(c_); }

  // The root's children with this title (WM_NAME), mapped or not.
  std::vector<XWindow> windows(const std::string& title) {
    std::vector<XWindow> out;
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root), nullptr);
    if (!tree) return out;
    xcb_window_t* kids = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      XWindow w;
      w.id = kids[i];
      auto name = property(w.id, XCB_ATOM_WM_NAME, XCB_ATOM_ANY);
      w.title.assign(name.begin(), name.end());
      if (w.title != title) continue;
      if (auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w.id), nullptr)) {
        w.width = g->width;
        w.height = g->height;
        std::free(g);
      }
      // WM_SIZE_HINTS: flags, four obsolete values, then the minimum size (flag PMinSize).
      auto hints = property(w.id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS);
      if (hints.size() >= 7 * 4) {
        uint32_t v[7];
        std::memcpy(v, hints.data(), sizeof v);
        if (v[0] & (1u << 4)) {
          w.minWidth = int(v[5]);
          w.minHeight = int(v[6]);
        }
      }
      out.push_back(w);
    }
    std::free(tree);
    return out;
  }

  // Waits until exactly `count` windows of the title exist with a size (a shown window).
  std::vector<XWindow> waitFor(const std::string& title, size_t count, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::vector<XWindow> found;
    do {
      found.clear();
      for (auto& w : windows(title))
        if (w.width > 1) found.push_back(w);
      if (found.size() == count) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return found;
  }

  // What a window manager sends when the user closes the window.
  void close(xcb_window_t window) {
    xcb_atom_t protocols = atom("WM_PROTOCOLS"), remove = atom("WM_DELETE_WINDOW");
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = protocols;
    ev.data.data32[0] = remove;
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(c_);
  }

 private:
  std::vector<uint8_t> property(xcb_window_t w, xcb_atom_t name, xcb_atom_t type) {
    std::vector<uint8_t> out;
    auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, name, type, 0, 1024), nullptr);
    if (!r) return out;
    auto* data = static_cast<const uint8_t*>(xcb_get_property_value(r));
    out.assign(data, data + xcb_get_property_value_length(r));
    std::free(r);
    return out;
  }

  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(std::strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return a;
  }

  xcb_connection_t* c_;
};

}  // namespace nv::app::testing
