// The road of an automatic connect with the paid profiles stored: `neravel --headless` in the
// tunnel host's rig connects, the race picks one of three exits and the tunnel comes up, again
// and again. Each run is split where the published state shows it:
//   wait   from the connect command to "Выбираем сервер…" (catalogue, stored profiles, candidates)
//   race   from there to the adopted server
//   start  from there to the phase "connected" (activation, configuration, start, "online")
//
//   nv_road_bench [RUNS]        (default 10)
//
// Prints one line per run and the medians. Needs root, nginx and unbound.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/road/headless_road.hpp"

namespace {

using namespace std::chrono_literals;
using nv::road::HeadlessRoad;
using nv::road::Json;
using nv::road::Steady;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int fail(const std::string& what, HeadlessRoad& road) {
  std::fprintf(stderr, "road: %s\n%s\n", what.c_str(), road.log().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "road: needs root for network namespaces\n");
    return 2;
  }
  HeadlessRoad road;
  if (!road.error().empty() || !road.start()) return fail(road.error(), road);
  auto challenge = road.command("requestCode", {{"identity", HeadlessRoad::kEmail}, {"telegram", false}});
  auto code = road.portal().lastCode(HeadlessRoad::kEmail);
  if (challenge.value("outcome", "") != "value" || !code) return fail("no code", road);
  if (road.command("signIn", {{"challenge", challenge["value"]}, {"code", *code}}).value("outcome", "") != "value")
    return fail("sign-in", road);
  // The refresh stores every paid profile before the first run.
  if (road.command("refresh").value("outcome", "") != "value") return fail("refresh", road);

  std::vector<double> waits, races, starts, totals;
  std::printf("%4s %10s %10s %10s %10s  %s\n", "run", "wait ms", "race ms", "start ms", "total ms", "transport");
  for (int i = 1; i <= runs; ++i) {
    size_t from = road.count();
    auto sent = Steady::now();
    int id = road.send("connect");
    auto choosing = road.published("selectionProgress", [](const Json& v) { return v == "Выбираем сервер…"; }, 30s, from);
    auto chosen = road.published("resolvedServerID", [](const Json& v) { return v.is_string(); }, 30s, from);
    auto online = road.published("phase", [](const Json& v) { return v == "connected"; }, 60s, from);
    auto transport = road.published("transport", [](const Json& v) { return v.is_string(); }, 5s, from);
    if (road.result(id).value("outcome", "") != "value" || !choosing || !chosen || !online) return fail("connect", road);
    waits.push_back(ms(choosing->at - sent));
    races.push_back(ms(chosen->at - choosing->at));
    starts.push_back(ms(online->at - chosen->at));
    totals.push_back(ms(online->at - sent));
    std::printf("%4d %10.1f %10.1f %10.1f %10.1f  %s\n", i, waits.back(), races.back(), starts.back(), totals.back(),
                transport ? transport->json["value"].get<std::string>().c_str() : "-");
    size_t before = road.count();
    road.command("disconnect");
    if (!road.published("phase", [](const Json& v) { return v == "disconnected"; }, 30s, before)) return fail("disconnect", road);
  }
  std::printf("median %8.1f %10.1f %10.1f %10.1f   (target: total under 1500 ms)\n", median(waits), median(races),
              median(starts), median(totals));
  return 0;
}
