// One frame of the connection label at 540 × 74: computing the frame, and computing and
// painting it into an image, at the busiest moments of the scan and of the success effect.
#include "clients/linux/App/ui/label/connection_frame.hpp"

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

namespace {

// Elapsed is a plain double here, so the input it builds always has a time set. The outgoing title
// is added for the connected phase alone, where the success effect fades it out.
nv::ui::LabelInput input(nv::ui::VPNPhase phase, double elapsed) {
  nv::ui::LabelInput in;
  in.phase = phase;
  in.actionTitle = QStringLiteral("Отменить");
  in.statusTitle = QStringLiteral("Подключение");
  in.symbol = QStringLiteral("power");
  in.elapsed = elapsed;
  if (phase == nv::ui::VPNPhase::connected) in.outgoingTitle = QStringLiteral("Подключение");
  in.width = 540;
  return in;
}

void computeFrame(benchmark::State& state) {
  // The input is built outside the loop, so creating its strings is not timed. 1.26 s is half of
  // the 2.52 s cycle, with the band in the middle of the label.
  const auto in = input(nv::ui::VPNPhase::connecting, 1.26);
  for (auto _ : state) benchmark::DoNotOptimize(nv::ui::labelFrame(in));
}
BENCHMARK(computeFrame);

void computeAndPaint(benchmark::State& state, nv::ui::VPNPhase phase, double elapsed) {
  QImage image(540, 74, QImage::Format_ARGB32_Premultiplied);
  const auto in = input(phase, elapsed);
  // The image is shared by all iterations and not cleared between them; setting up and ending the
  // painter is part of the measured time.
  for (auto _ : state) {
    QPainter p(&image);
    nv::ui::paintLabelFrame(p, nv::ui::labelFrame(in));
  }
  state.SetLabel("540x74");
}
BENCHMARK_CAPTURE(computeAndPaint, scanning, nv::ui::VPNPhase::connecting, 1.26)->Unit(benchmark::kMicrosecond);
// At 0.3 s the band is moving and both titles are partly visible, between 0.138 s and 0.414 s.
BENCHMARK_CAPTURE(computeAndPaint, success, nv::ui::VPNPhase::connected, 0.3)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(computeAndPaint, resting, nv::ui::VPNPhase::disconnected, -1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The platform plugin is chosen when the application object is constructed, so the variable must
  // be set before it; offscreen needs no display. The application in turn must exist before the
  // benchmarks measure text.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
