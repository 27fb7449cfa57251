/*
 * Runs nginx as a child process on a configuration written below the certificate directory. The
 * constructor fills in the placeholders, forks, and polls for the pid file; the destructor
 * terminates and reaps the child. Foreground mode keeps the forked pid that of nginx itself, so
 * pid_ can serve for both signalling and waiting.
 */
#include "tests/support/nginx.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace nv::testing {
namespace {
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // Stepping past the inserted text keeps a replacement that contains the placeholder from being
  // matched again. The search string must not be empty, or the loop would not end.
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}
}  // namespace

Nginx::Nginx(const CertificateFiles& pki, const std::string& servers) {
  dir_ = pki.dir + "/nginx";
  root_ = dir_ + "/www";
  run("mkdir -p " + root_ + " " + dir_ + "/tmp");
  std::string body = replaceAll(replaceAll(replaceAll(servers, "@CERT@", pki.certFile), "@KEY@", pki.keyFile),
                                "@ROOT@", root_);
  std::string conf = "worker_processes 1;\npid " + dir_ + "/nginx.pid;\nerror_log " + dir_ + "/error.log;\n" +
                     (::geteuid() == 0 ? "user root;\n" : "") + "events { worker_connections 64; }\nhttp {\n" +
                     "  access_log off;\n  client_body_temp_path " + dir_ + "/tmp;\n  proxy_temp_path " + dir_ +
                     "/tmp;\n  fastcgi_temp_path " + dir_ + "/tmp;\n  uwsgi_temp_path " + dir_ +
                     "/tmp;\n  scgi_temp_path " + dir_ + "/tmp;\n  default_type text/plain;\n" + body + "\n}\n";
  writeFile(dir_ + "/nginx.conf", conf);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execlp("nginx", "nginx", "-p", dir_.c_str(), "-c", (dir_ + "/nginx.conf").c_str(), "-g", "daemon off;",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Ready once its pid file is there.
  for (int i = 0; i < 200 && readFile(dir_ + "/nginx.pid").empty(); ++i) {
    int status;
    // A child that exits early, such as with 127 when nginx cannot be executed, is reaped here and
    // ok() turns false.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    // At most 200 rounds of 10 ms, so about 2 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Nginx::~Nginx() {
  // Also keeps -1 from reaching kill, where it would address every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  ::waitpid(pid_, &status, 0);
}

}  // namespace nv::testing
