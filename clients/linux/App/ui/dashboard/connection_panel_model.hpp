// The connection and welcome panels for QML: the results of the panels' pure functions over the
// dashboard's snapshot, recomputed on every change, and the panels' actions.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include "clients/linux/App/ui/dashboard/connection_panel.hpp"
#include "clients/linux/App/ui/dashboard/dashboard_view.hpp"

namespace nv::ui {

// What the connection panel reads, from the controller and the dashboard.
PanelSnapshot panelSnapshot(const DashboardView& view);

// Every property shares the one changed signal, so a single emission makes QML read all its
// bindings again. The inline value getters read only snap_ and card_, never the live dashboard, so
// what QML reads between two recomputations stays the same.
class ConnectionPanelModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* dashboard READ dashboardObject WRITE setDashboard NOTIFY changed)
  Q_PROPERTY(bool mainButtonShown READ mainButtonShown NOTIFY changed)
  Q_PROPERTY(bool mainButtonEnabled READ mainButtonEnabled NOTIFY changed)
  Q_PROPERTY(QString labelPhase READ labelPhase NOTIFY changed)
  Q_PROPERTY(QString actionTitle READ actionTitle NOTIFY changed)
  Q_PROPERTY(QString labelStatusTitle READ labelStatusTitle NOTIFY changed)
  Q_PROPERTY(QString labelSymbol READ labelSymbol NOTIFY changed)
  Q_PROPERTY(bool approvalShown READ approvalShown NOTIFY changed)
  Q_PROPERTY(QString statusTitle READ statusTitle NOTIFY changed)
  Q_PROPERTY(QVariant hint READ hint NOTIFY changed)
  Q_PROPERTY(bool importShown READ importShown NOTIFY changed)
  Q_PROPERTY(bool importEnabled READ importEnabled NOTIFY changed)
  Q_PROPERTY(bool journalShown READ journalShown NOTIFY changed)
  Q_PROPERTY(QVariant accountMessage READ accountMessage NOTIFY changed)
  Q_PROPERTY(bool cardShown READ cardShown NOTIFY changed)
  Q_PROPERTY(bool cardEnabled READ cardEnabled NOTIFY changed)
  Q_PROPERTY(QString cardTitle READ cardTitle NOTIFY changed)
  Q_PROPERTY(QVariant cardFlag READ cardFlag NOTIFY changed)
  Q_PROPERTY(QString cardFallback READ cardFallback NOTIFY changed)
  Q_PROPERTY(QString cardDescription READ cardDescription NOTIFY changed)
  Q_PROPERTY(QString cardMetrics READ cardMetrics NOTIFY changed)
  Q_PROPERTY(bool cardLocked READ cardLocked NOTIFY changed)
  Q_PROPERTY(double cardChevronOpacity READ cardChevronOpacity NOTIFY changed)
  Q_PROPERTY(QString cardAccessibleName READ cardAccessibleName NOTIFY changed)
  Q_PROPERTY(QString cardAccessibleValue READ cardAccessibleValue NOTIFY changed)

 public:
  explicit ConnectionPanelModel(QObject* parent = nullptr);

  // Null before a dashboard is set, and again once the dashboard is destroyed, because view_ is a
  // QPointer.
  QObject* dashboardObject() const { return view_; }
  void setDashboard(QObject* dashboard);

  // The ui:: prefix is needed here: inside the class the plain name finds this member, which takes
  // no argument, and hides the free function of the same name.
  bool mainButtonShown() const { return ui::mainButtonShown(snap_); }
  // The free functions answer "disabled" while QML binds to "enabled", hence the negation. No
  // member is called mainButtonDisabled, so the call needs no ui:: prefix.
  bool mainButtonEnabled() const { return !mainButtonDisabled(snap_); }
  QString labelPhase() const;
  QString actionTitle() const { return QString::fromStdString(ui::actionTitle(snap_)); }
  QString labelStatusTitle() const { return QString::fromStdString(ui::labelStatusTitle(snap_)); }
  QString labelSymbol() const { return QString::fromStdString(ui::labelSymbol(snap_)); }
  bool approvalShown() const { return ui::approvalShown(snap_); }
  // Unlike its neighbours this function takes only the status part of the snapshot, so the panel's
  // own fields, such as preparingConnection, cannot change this title. labelStatusTitle() gets the
  // whole snapshot.
  QString statusTitle() const { return QString::fromStdString(ui::statusTitle(snap_.status)); }
  QVariant hint() const;
  bool importShown() const { return ui::importShown(snap_); }
  bool importEnabled() const { return !importDisabled(snap_); }
  bool journalShown() const { return ui::journalShown(snap_); }
  QVariant accountMessage() const;
  // An empty card_ means there is no card to show, for example when signed out, or at balance 0
  // while disconnected.
  bool cardShown() const { return card_.has_value(); }
  // False without a card as well, so an absent card never counts as one that can be pressed.
  bool cardEnabled() const { return card_ && !card_->disabled; }
  // QML may evaluate this binding even while the card is hidden, so this getter and the other card
  // texts return an empty string instead of dereferencing an empty optional.
  QString cardTitle() const { return card_ ? QString::fromStdString(card_->titleLine) : QString(); }
  QVariant cardFlag() const;
  QString cardFallback() const { return card_ ? QString::fromStdString(card_->fallback) : QString(); }
  QString cardDescription() const { return card_ ? QString::fromStdString(card_->description) : QString(); }
  QString cardMetrics() const { return card_ ? QString::fromStdString(card_->metrics) : QString(); }
  bool cardLocked() const { return card_ && card_->locked; }
  // Falls back to 1, the value of an unlocked card; a locked card carries 0.
  double cardChevronOpacity() const { return card_ ? card_->chevronOpacity : 1; }
  QString cardAccessibleName() const { return card_ ? QString::fromStdString(card_->accessibilityLabel) : QString(); }
  QString cardAccessibleValue() const { return card_ ? QString::fromStdString(card_->accessibilityValue) : QString(); }

  Q_INVOKABLE void primary();
  Q_INVOKABLE void cancelApproval();
  Q_INVOKABLE void requestImport();
  // Records the opening, then shows the journal sheet.
  Q_INVOKABLE void openJournal();
  Q_INVOKABLE void openServers();

 signals:
  // The only notification for all the properties above. A property added without it in its NOTIFY
  // would keep its first value in QML.
  void changed();

 private:
  void recompute();
  void scheduleRecompute();

  // Not owned. The pointer turns null by itself when the dashboard is destroyed, so it has to be
  // tested before each use.
  QPointer<DashboardView> view_;
  bool pending_ = false;
  // Starts as a default snapshot, which reads as signed out: no card and no main button until a
  // dashboard supplies real values.
  PanelSnapshot snap_;
  // Has to be renewed together with snap_: the getters mix both, and a card left from an earlier
  // snapshot would contradict the button beside it.
  std::optional<CountryCard> card_;
};

// Keeps no snapshot, unlike ConnectionPanelModel: privacyLinkShown() asks the dashboard at the
// moment of reading, so QML sees a new answer only after changed is emitted.
class WelcomePanelModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* dashboard READ dashboardObject WRITE setDashboard NOTIFY changed)
  Q_PROPERTY(bool privacyLinkShown READ privacyLinkShown NOTIFY changed)
  Q_PROPERTY(QVariant accountMessage READ accountMessage NOTIFY changed)

 public:
  explicit WelcomePanelModel(QObject* parent = nullptr) : QObject(parent) {}

  QObject* dashboardObject() const { return view_; }
  void setDashboard(QObject* dashboard);
  // Without a dashboard the link stays hidden, since whether the disclosure was read is then
  // unknown.
  bool privacyLinkShown() const { return view_ && !view_->hasReadPrivacyDisclosure(); }
  QVariant accountMessage() const;

  // The flag first, so the dashboard's activation is re-keyed before the sheet shows.
  Q_INVOKABLE void signIn(bool telegram);
  Q_INVOKABLE void openPrivacy();

 signals:
  void changed();

 private:
  // Not owned, and null after the dashboard is destroyed, which privacyLinkShown() tests for.
  QPointer<DashboardView> view_;
};

}  // namespace nv::ui
