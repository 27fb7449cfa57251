// Started by the journal's process tests. Each mode reports progress on stdout, one line at a
// time, so the test knows what has been committed when it interrupts the process.
//   write DIR COUNT [START]  append COUNT lines (attempt = START, START+1, ...), printing each
//                        attempt once its line is committed
//   hold DIR MS          take the write lock, print "locked", keep it MS milliseconds, commit, print "done"
//   record               record one line through the process's journal, then print what it sees
//   exit COUNT           record COUNT lines through the process's journal and return from main
//                        at once, while the journal's thread is still writing them; the exit
//                        then lingers a little after the journal's statics would be destroyed
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "clients/linux/Shared/journal/diagnostic_journal.hpp"

using namespace nv::journal;

namespace {

void say(const std::string& s) {
  std::string line = s + "\n";
  // Unbuffered, so nothing announced is lost when the process is killed.
  if (::write(1, line.data(), line.size()) < 0) std::_Exit(3);
}

Time now() { return std::chrono::system_clock::now(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  try {
    if (mode == "write" && (argc == 4 || argc == 5)) {
      JournalStorage store(argv[2]);
      long count = std::strtol(argv[3], nullptr, 10);
      long start = argc == 5 ? std::strtol(argv[4], nullptr, 10) : 0;
      for (long i = start; i < start + count; ++i) {
        store.append("ui_open", {{"attempt", std::to_string(i)}, {"phase", "opened"}}, now());
        say(std::to_string(i));
      }
      return 0;
    }
    if (mode == "hold" && argc == 4) {
      JournalStorage store(argv[2]);
      int ms = std::atoi(argv[3]);
      store.immediate([&] {
        store.append("ui_open", {{"attempt", "999"}}, now());
        say("locked");
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      });
      say("done");
      return 0;
    }
    if (mode == "record" && argc == 2) {
      DiagnosticJournal::record("ui_open", {{"phase", "opened"}});
      DiagnosticJournal::flush();
      auto lines = DiagnosticJournal::recent();
      say("provider=" + std::to_string(DiagnosticJournal::systemProvider()) + " recent=" + std::to_string(lines.size()));
      return 0;
    }
    if (mode == "exit" && argc == 3) {
      // Registered before the journal makes its statics, so it runs after their destructors,
      // as a slow teardown of the rest of a program would.
      std::atexit([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
      long count = std::strtol(argv[2], nullptr, 10);
      for (long i = 0; i < count; ++i) {
        DiagnosticJournal::record("ui_open", {{"attempt", std::to_string(i)}, {"phase", "opened"}});
        if (i == 0) DiagnosticJournal::flush();  // the journal has made its statics
      }
      say("recorded");
      return 0;
    }
  } catch (const std::exception& e) {
    say(std::string("error: ") + e.what());
    return 1;
  }
  return 2;
}
