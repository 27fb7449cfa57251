// The server name parse for QML: ReferenceServerName.parse(name) gives {title, flag}; the flag
// images are those in the resources unless a test puts its own in their place.
#pragma once

#include "clients/linux/App/ui/servername/server_name.hpp"

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace nv::ui {

struct ServerName {
  QString title;
  std::optional<QString> flag;
};

// Where flag image `name` lies in the resources.
QString flagImagePath(const QString& name);

// The images under :/neravel/flags.
class ResourceFlagImages : public FlagImages {
 public:
  bool has(std::string_view imageName) const override;
};

// Parses a name as given, keeping it unchanged (also unpaired surrogates) where the title is
// the whole name.
ServerName parseServerName(const QString& name, const FlagImages& images);

class ServerNameObject : public QObject {
  Q_OBJECT
 public:
  // {title: text, flag: text or null}.
  Q_INVOKABLE QVariantMap parse(const QString& name) const;
  Q_INVOKABLE QString imagePath(const QString& flag) const { return flagImagePath(flag); }

  // The seam for tests; null restores the resources.
  static void setFlagImages(const FlagImages* images);
};

}  // namespace nv::ui
