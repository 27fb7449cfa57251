/*
 * Works out how the connection label looks at one moment, then paints it. labelFrame() turns the
 * input into colours, opacities, fonts and rectangles without drawing, so a caller can learn the
 * height on its own; paintLabelFrame() draws that frame and decides nothing about phases or time.
 * Everything is in logical pixels from the panel's top left corner. Symbols and the brand picture
 * come from caches kept between frames, which ties painting to the GUI thread.
 */
#include "clients/linux/App/ui/label/connection_frame.hpp"

#include "clients/linux/App/ui/design/palette.hpp"
#include "clients/linux/App/ui/design/symbol_item.hpp"

#include <QFile>
#include <QFontMetricsF>
#include <QHash>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

#include <algorithm>
#include <cmath>

namespace nv::ui {

namespace {

constexpr double iconSide = 44;
constexpr double spacing = 8;
constexpr double padH = 16;
constexpr double padV = 10;
constexpr double cornerRadius = 18;
constexpr double lineSpacing = 3;

// Measured along with the title shown while scanning or connected, so that the block has room for
// these titles before they appear and doesn't jump when they do.
const QString reservedRecovery = QStringLiteral("Восстановление");
const QString reservedConnected = QStringLiteral("VPN подключён");

QColor darkOrLight(bool dark, std::uint32_t d, std::uint32_t l) { return Color::rgb(dark ? d : l); }

// The size of the text wrapped at words to the given width; the height of 1e6 stands for no limit.
QSizeF textSize(const QFont& font, const QString& text, double width) {
  const QRectF r = QFontMetricsF(font).boundingRect(QRectF(0, 0, width, 1e6), Qt::AlignHCenter | Qt::TextWordWrap, text);
  return r.size();
}

// The width the text takes when nothing makes it wrap.
double naturalWidth(const QFont& font, const QString& text) {
  return QFontMetricsF(font).boundingRect(QRectF(0, 0, 1e6, 1e6), Qt::AlignLeft, text).width();
}

// Symbols drawn per frame come from a small cache: a frame allocates nothing once warm.
QImage cachedSymbol(const QString& name, int weight, const QColor& color, int px) {
  static QHash<QString, QImage> cache;  // GUI thread only
  // Everything that changes the picture is in the key. A null image for an unknown name is kept
  // too, so the name isn't looked up again on every frame.
  const QString key = QStringLiteral("%1/%2/%3/%4").arg(name).arg(weight).arg(color.rgba()).arg(px);
  auto it = cache.find(key);
  if (it != cache.end()) return *it;
  // A plain bound: the cache is emptied whole once it holds 65 pictures. Images already handed out
  // stay valid, since QImage shares its data by count.
  if (cache.size() > 64) cache.clear();
  QImage image = renderSymbol(name, weight, color, QSize(px, px));
  cache.insert(key, image);
  return image;
}

// The brand picture, drawn once at twice the eye's size and scaled down per frame.
const QImage& brandIcon() {
  static const QImage image = [] {  // GUI thread only
    QSvgRenderer renderer(QStringLiteral(":/neravel/brand/BrandIcon.svg"));
    QImage out(QSize(int(iconSide * 2), int(iconSide * 2)), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels; if the SVG can't be read, this leaves a transparent
    // picture rather than noise.
    out.fill(Qt::transparent);
    if (renderer.isValid()) {
      QSizeF s = renderer.defaultSize();
      // Fits the drawing into the 88 × 88 square without stretching: a 100 × 50 one becomes 88 ×
      // 44 and is drawn 22 from the top.
      s.scale(out.size(), Qt::KeepAspectRatio);
      QPainter p(&out);
      p.setRenderHint(QPainter::Antialiasing);
      renderer.render(&p, QRectF((out.width() - s.width()) / 2, (out.height() - s.height()) / 2, s.width(), s.height()));
    }
    return out;
  }();
  return image;
}

}  // namespace

// Eases from 0 to 1 with a flat start and end: 0.25 gives 0.15625, 0.5 gives 0.5. Callers pass
// values outside the range and rely on the clamp; NaN is caught first because clamp would let it
// through.
double smoothstep(double t) {
  if (std::isnan(t)) return 0;
  t = std::clamp(t, 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

LabelFrame labelFrame(const LabelInput& in) {
  const ReferencePalette palette(in.dark ? ColorScheme::dark : ColorScheme::light);
  const bool success = in.phase == VPNPhase::connected;
  const bool scanning = in.phase == VPNPhase::connecting || in.phase == VPNPhase::reconnecting;
  const bool active = isActive(in.phase);
  std::optional<double> elapsed = in.elapsed;
  // Negative and NaN times both count as the effect's start.
  if (elapsed && !(*elapsed >= 0)) elapsed = 0.0;

  LabelFrame f;
  f.width = std::max(0.0, in.width);
  // At rest progress is 1, the end of every fade. A success runs once and stops at 1, while a scan
  // keeps only the fraction of its cycle, so 2.5 cycles give 0.5.
  if (!elapsed) {
    f.progress = 1;
  } else if (success) {
    f.progress = std::min(*elapsed / successDuration, 1.0);
  } else {
    const double cycles = *elapsed / scanCycle;
    f.progress = cycles - std::trunc(cycles);
  }

  switch (in.phase) {
    case VPNPhase::connected:
      f.fill = palette.connected();
      f.border = palette.connectedBorder();
      break;
    case VPNPhase::connecting:
    case VPNPhase::reconnecting:
      f.fill = palette.accentQuiet();
      f.border = palette.scanningBorder();
      break;
    case VPNPhase::disconnecting:
    case VPNPhase::blocked:
      f.fill = palette.surface();
      f.border = palette.border();
      break;
    case VPNPhase::disconnected:
    case VPNPhase::failed:
      f.fill = palette.accent();
      f.border = Qt::transparent;
      break;
  }
  f.textColor = active ? palette.ink() : palette.onAccent();

  // Icon.
  f.eye = scanning || success;
  f.symbol = in.symbol;
  f.tint = success ? darkOrLight(in.dark, 0x72EFAA, 0x16704E) : palette.accent();
  f.checkColor = in.dark ? Color::rgb(0x052725) : QColor(Qt::white);
  // Under reduce motion the icon is told of no time: the eye is open at once and no arc turns. The
  // glow below still uses the real time.
  const std::optional<double> eyeElapsed = in.reduceMotion ? std::nullopt : elapsed;
  if (scanning) {
    const double c = eyeElapsed ? std::clamp(*eyeElapsed / 0.52, 0.0, 1.0) : 1.0;
    // The eye opens from 0.25 to 0.92 within 0.52 s; at 0.26 s it is at 0.585. The arc follows the
    // elapsed time and not the progress, so it turns on without a jump where a scan cycle
    // restarts. At 288° a second one turn takes 1.25 s.
    f.eyeOpening = 0.25 + 0.67 * smoothstep(c);
    if (eyeElapsed) f.arcDegrees = *eyeElapsed * 288 - 90;
  } else {
    f.eyeOpening = 0.92;
  }
  f.checkBadge = success;

  // Effect layer.
  if (elapsed && in.reduceMotion) {
    f.glowColor = success ? darkOrLight(in.dark, 0x51D891, 0x18A761) : palette.accent();
    const double k = success ? 0.28 : 0.15;
    const double d = success ? successDuration : scanGlowDuration;
    // Fades from k to nothing over d and stays there: a success has 0.14 left halfway.
    f.glowAlpha = k * (1 - smoothstep(*elapsed / d));
  } else if (elapsed && f.progress < 1) {
    f.band = true;
    f.bandWidth = success ? f.width : 0.45 * f.width;
    const double t = success ? smoothstep(f.progress) : f.progress;
    // The band enters from just outside the left edge and leaves just past the right one. In a
    // scan at width 540 it is 243 wide and starts at -243, at 148.5 halfway, and at 540 at the
    // end.
    f.bandOffset = (f.width + f.bandWidth) * t - f.bandWidth;
    f.bandColor = success ? darkOrLight(in.dark, 0x49CC89, 0x20BB6C) : palette.accent();
    f.bandOpacity1 = success ? 0.23 : 0.08;
    f.bandOpacity2 = success ? 0.54 : 0.19;
  }

  // Titles.
  f.titleFont = withWeight(ReferenceTypography::heading(), QFont::Bold);
  f.secondFont = ReferenceTypography::caption();
  f.title = active ? in.statusTitle : in.actionTitle;
  f.reservesTitles = scanning || success;
  if (in.outgoingTitle) {
    // The new title fades in between 12% and 57% of the progress and the old one is gone by 36%,
    // so the two overlap for a while.
    f.titleOpacity = smoothstep((f.progress - 0.12) / 0.45);
    const double out = 1 - smoothstep(f.progress / 0.36);
    if (out > 0) {
      f.outgoing = in.outgoingTitle;
      f.outgoingOpacity = out;
    }
  }
  if (active) f.secondLine = in.actionTitle;
  f.secondColor = palette.muted();

  // Layout: icon and title block side by side, centred in the padded panel.
  const double available = std::max(1.0, f.width - 2 * padH - iconSide - spacing);
  QStringList stackTexts{f.title};
  if (f.outgoing) stackTexts << *f.outgoing;
  // The old title is measured even after it has faded out, or the block could shrink in the middle
  // of the effect.
  if (in.outgoingTitle) stackTexts << *in.outgoingTitle;
  if (f.reservesTitles) stackTexts << reservedRecovery << reservedConnected;
  double blockWidth = 0;
  for (const QString& t : stackTexts) blockWidth = std::max(blockWidth, naturalWidth(f.titleFont, t));
  if (f.secondLine) blockWidth = std::max(blockWidth, naturalWidth(f.secondFont, *f.secondLine));
  // Taken before the block is cut to the panel, so it tells how wide the label would need to be
  // for no title to wrap.
  f.naturalWidth = 2 * padH + iconSide + spacing + std::ceil(blockWidth);
  // Heights are measured only after this, since they depend on where the text wraps. Rounding up
  // keeps a fraction of a pixel from forcing a wrap.
  blockWidth = std::min(std::ceil(blockWidth), available);
  double stackHeight = 0;
  for (const QString& t : stackTexts) stackHeight = std::max(stackHeight, textSize(f.titleFont, t, blockWidth).height());
  const double secondHeight = f.secondLine ? textSize(f.secondFont, *f.secondLine, blockWidth).height() : 0;
  f.titleBlockHeight = stackHeight + (f.secondLine ? lineSpacing + secondHeight : 0);

  f.height = std::max(minimumLabelHeight, std::max(iconSide, f.titleBlockHeight) + 2 * padV);
  const double contentWidth = iconSide + spacing + blockWidth;
  // Centres icon and block together: at width 540 a block of 200 makes 252 in all and starts at
  // 144. Content too wide for that starts at the padding instead.
  const double x0 = std::max(padH, (f.width - contentWidth) / 2);
  f.icon = QRectF(x0, (f.height - iconSide) / 2, iconSide, iconSide);
  const double blockX = x0 + iconSide + spacing;
  const double blockY = (f.height - f.titleBlockHeight) / 2;
  f.titleStack = QRectF(blockX, blockY, blockWidth, stackHeight);
  if (f.secondLine) f.secondRect = QRectF(blockX, blockY + stackHeight + lineSpacing, blockWidth, secondHeight);
  return f;
}

void paintLabelFrame(QPainter& p, const LabelFrame& f) {
  // The caller's pen, font, hints and opacity come back at the end.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.setRenderHint(QPainter::TextAntialiasing);
  const QRectF panel(0, 0, f.width, f.height);
  QPainterPath shape;
  shape.addRoundedRect(panel, cornerRadius, cornerRadius);
  p.fillPath(shape, f.fill);

  // Effect layer, inside the panel shape.
  if (f.glowAlpha > 0) {
    QColor glow = f.glowColor;
    glow.setAlphaF(static_cast<float>(f.glowAlpha));
    p.fillPath(shape, glow);
  }
  if (f.band && f.bandWidth > 0) {
    // One colour at four stops, with only the opacity changing. The stronger stop is the right
    // one, so the band is brightest near the edge that leads.
    QLinearGradient g(f.bandOffset, 0, f.bandOffset + f.bandWidth, 0);
    QColor c0 = f.bandColor, c1 = f.bandColor, c2 = f.bandColor, c3 = f.bandColor;
    c0.setAlphaF(0);
    c1.setAlphaF(static_cast<float>(f.bandOpacity1));
    c2.setAlphaF(static_cast<float>(f.bandOpacity2));
    c3.setAlphaF(0);
    g.setColorAt(0, c0);
    g.setColorAt(1.0 / 3, c1);
    g.setColorAt(2.0 / 3, c2);
    g.setColorAt(1, c3);
    // The band's part of the panel shape, filled directly: cheaper than a clip.
    QPainterPath bandRect;
    bandRect.addRect(QRectF(f.bandOffset, 0, f.bandWidth, f.height));
    p.fillPath(shape.intersected(bandRect), g);
  }

  // Border, stroked inside the shape.
  if (f.border.alpha() > 0) {
    QPen pen(f.border, 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Moved in by half the pen's width, so the line's outer edge meets the panel's; the radius
    // shrinks by the same half to keep the corners parallel.
    p.drawRoundedRect(panel.adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius - 0.5, cornerRadius - 0.5);
  }

  // Icon.
  const QRectF box = f.icon;
  if (f.eye) {
    p.setPen(Qt::NoPen);
    p.setBrush(Color::rgb(0x14141C));
    p.drawEllipse(box);
    // The clip to the eye's opening must not reach the ring, the arc and the badge, so it ends
    // with the inner restore.
    p.save();
    const QPointF c = box.center();
    QPainterPath eye;
    eye.addEllipse(c, box.width() / 2 * 0.87, box.height() / 2 * f.eyeOpening);
    p.setClipPath(eye);
    p.drawImage(box, brandIcon());
    p.restore();
    QColor ring = f.tint;
    ring.setAlphaF(0.55f);
    p.setPen(QPen(ring, 1, Qt::SolidLine, Qt::FlatCap));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(box.adjusted(0.5, 0.5, -0.5, -0.5));
    if (f.arcDegrees) {
      const QRectF arcBox = box.adjusted(2, 2, -2, -2);  // padded 1, then the stroke's half width
      QPainterPath arc;
      // Qt counts angles counter-clockwise from three o'clock and the frame counts them clockwise,
      // hence the minus signs. A start of -90 becomes 90, the top, and the arc runs clockwise from
      // there for 133.2°.
      arc.arcMoveTo(arcBox, -*f.arcDegrees);
      arc.arcTo(arcBox, -*f.arcDegrees, -0.37 * 360);
      p.setPen(QPen(f.tint, 2, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin));
      p.drawPath(arc);
    }
    if (f.checkBadge) {
      // A circle of 12 that ends 1 short of the icon box's right and bottom edges.
      const QRectF badge(box.right() - 13, box.bottom() - 13, 12, 12);
      p.setPen(Qt::NoPen);
      p.setBrush(f.tint);
      p.drawEllipse(badge);
      const double side = 7 * SymbolItem::boxScale;
      // Drawn at twice the size and scaled down smoothly: 8.4 logical pixels come from a picture
      // of 17.
      const QImage check = cachedSymbol(QStringLiteral("checkmark"), QFont::Bold, f.checkColor, int(std::ceil(side * 2)));
      p.drawImage(QRectF(badge.center().x() - side / 2, badge.center().y() - side / 2, side, side), check);
    }
  } else {
    const double side = 24 * SymbolItem::boxScale;
    // An unknown symbol gives a null image: nothing is drawn, and its place in the layout stays
    // empty.
    const QImage symbol = cachedSymbol(f.symbol, QFont::Medium, f.textColor, int(std::ceil(side * 2)));
    if (!symbol.isNull())
      p.drawImage(QRectF(box.center().x() - side / 2, box.center().y() - side / 2, side, side), symbol);
  }

  // Titles.
  const int flags = Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextWordWrap;
  p.setFont(f.titleFont);
  p.setPen(f.textColor);
  if (f.titleOpacity > 0) {
    // Both titles are drawn centred in the same rectangle, one over the other, and only their
    // opacities tell them apart during the change.
    p.setOpacity(f.titleOpacity);
    p.drawText(f.titleStack, flags, f.title);
  }
  if (f.outgoing && f.outgoingOpacity > 0) {
    p.setOpacity(f.outgoingOpacity);
    p.drawText(f.titleStack, flags, *f.outgoing);
  }
  // Opacity stays with the painter, and the second line doesn't take part in the fade.
  p.setOpacity(1);
  if (f.secondLine) {
    p.setFont(f.secondFont);
    p.setPen(f.secondColor);
    p.drawText(f.secondRect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, *f.secondLine);
  }
  p.restore();
}

}  // namespace nv::ui
