/*
 * Splits a server name into title and flag image name for QML. The text is first turned into
 * scalars for splitServerName, with a table of their UTF-16 positions, so that the title can be
 * cut from the original QString.
 */
#include "clients/linux/App/ui/design/server_name_object.hpp"

#include <QFile>

#include <vector>

namespace nv::ui {

namespace {

// Not owned: images set here must stay alive until another pointer or null replaces them.
const FlagImages* testImages = nullptr;

// The name's scalars and, for each, where it starts in the UTF-16 text; an unpaired surrogate
// counts as one scalar of its own value.
std::u32string scalars(const QString& text, std::vector<qsizetype>& starts) {
  std::u32string out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    starts.push_back(i);
    const char16_t c = text[i].unicode();
    if (QChar::isHighSurrogate(c) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
      out += static_cast<char32_t>(QChar::surrogateToUcs4(c, text[i + 1].unicode()));
      ++i;
    } else {
      out += static_cast<char32_t>(c);
    }
  }
  // The extra entry lets a title start at the very end of the text, which yields an empty title.
  starts.push_back(text.size());
  return out;
}

}  // namespace

QString flagImagePath(const QString& name) { return QStringLiteral(":/neravel/flags/%1.png").arg(name); }

bool ResourceFlagImages::has(std::string_view imageName) const {
  return QFile::exists(flagImagePath(QString::fromUtf8(imageName.data(), static_cast<qsizetype>(imageName.size()))));
}

ServerName parseServerName(const QString& name, const FlagImages& images) {
  std::vector<qsizetype> starts;
  const std::u32string text = scalars(name, starts);
  const ServerNameSplit split = splitServerName(text, images);
  if (!split.flag) return {name, std::nullopt};
  // titleStart counts scalars and mid() counts UTF-16 units. A flag pair followed at once by "x"
  // has starts 0, 2, 4, 5, so scalar 2 is unit 4.
  QString title = name.mid(starts[split.titleStart]);
  if (title.isEmpty()) title = QString::fromUcs4(defaultServerTitle.data(), static_cast<qsizetype>(defaultServerTitle.size()));
  return {title, QString::fromStdString(*split.flag)};
}

QVariantMap ServerNameObject::parse(const QString& name) const {
  static const ResourceFlagImages resources;
  const ServerName parsed = parseServerName(name, testImages ? *testImages : resources);
  // A null pointer value reaches QML as null; an empty QVariant would be undefined.
  return {{QStringLiteral("title"), parsed.title},
          {QStringLiteral("flag"), parsed.flag ? QVariant(*parsed.flag) : QVariant::fromValue(nullptr)}};
}

void ServerNameObject::setFlagImages(const FlagImages* images) { testImages = images; }

}  // namespace nv::ui
