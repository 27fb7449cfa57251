/*
 * Builds test certificates by shelling out to openssl: two self-signed CAs, then a server key
 * whose request the first CA signs. Order matters in make, since the signing step reads the CA
 * pair, the extension file and the request from disk. Every command goes through run, which throws
 * on failure, so a returned value means each openssl step exited with 0.
 */
#include "tests/support/certificate_files.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/base/ip.hpp"

namespace nv::testing {

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A file that is missing or cannot be opened reads as an empty string, which the wait for nginx's
// pid file relies on.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one and getsockname writes it back into a.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

CertificateFiles CertificateFiles::make(const std::string& dir, const std::vector<std::string>& names) {
  CertificateFiles p;
  p.dir = dir;
  run("mkdir -p " + dir);
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (IPAddr::parse(n) ? "IP:" : "DNS:") + n;
  }
  auto ca = [&](const std::string& name) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + name +
        " -keyout " + dir + "/" + name + ".key -out " + dir + "/" + name + ".pem");
  };
  ca("test-ca");
  ca("other-ca");
  writeFile(dir + "/ext.cnf", "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                              "extendedKeyUsage=serverAuth\n");
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=server -keyout " + dir +
      "/server.key -out " + dir + "/server.csr");
  // The names come in through the extension file, because the request itself carries only the
  // subject.
  run("openssl x509 -req -in " + dir + "/server.csr -CA " + dir + "/test-ca.pem -CAkey " + dir +
      "/test-ca.key -CAcreateserial -days 2 -extfile " + dir + "/ext.cnf -out " + dir + "/server.pem");
  p.caFile = dir + "/test-ca.pem";
  p.caPEM = readFile(p.caFile);
  p.otherCAPEM = readFile(dir + "/other-ca.pem");
  p.certFile = dir + "/server.pem";
  p.keyFile = dir + "/server.key";
  return p;
}

}  // namespace nv::testing
