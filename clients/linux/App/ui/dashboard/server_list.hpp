// The server list of the servers sheet: the automatic row, one row per catalogue server, the
// imported profile and the refresh button. It keeps no state; marks and the disabling follow
// the controller and the dashboard while the sheet is open. Every choice closes the sheet
// before its work starts. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <string>
#include <vector>

namespace nv::ui {

class DashboardView;

class ServerListState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* dashboard READ dashboardObject WRITE setDashboard NOTIFY changed)
  // [{automatic, id, name, selected}]: the automatic row first, then the catalogue in order.
  Q_PROPERTY(QVariantList rows READ rowsValue NOTIFY changed)
  Q_PROPERTY(bool showsImported READ showsImported NOTIFY changed)
  // The whole column, rows and buttons alike.
  Q_PROPERTY(bool enabled READ enabled NOTIFY changed)

 public:
  struct Row {
    bool automatic = false;
    std::string id;  // the server's UUID; empty on the automatic row
    std::string name;
    bool selected = false;
  };

  explicit ServerListState(QObject* parent = nullptr);

  QObject* dashboardObject() const;
  void setDashboard(QObject* dashboard);

  std::vector<Row> rows() const;
  QVariantList rowsValue() const;
  bool showsImported() const;
  bool enabled() const;

  Q_INVOKABLE void chooseAutomatic();
  Q_INVOKABLE void chooseServer(const QString& id);
  Q_INVOKABLE void chooseImported();
  Q_INVOKABLE void refreshList();

 signals:
  void changed();

 private:
  QPointer<DashboardView> dashboard_;
  QMetaObject::Connection watch_;
};

}  // namespace nv::ui
