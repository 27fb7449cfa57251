// The review sheet of a picked profile document: the dial address when the draft needs one, the
// DNS servers, the exit certificate when the draft needs one, and Save. The sheet judges nothing
// itself: the controller and the profile store do, and the sheet shows their text. One object per
// presentation; closing the sheet destroys it, and tasks that finish later find it gone. Main
// thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <memory>
#include <optional>
#include <string>

#include "clients/linux/App/controller/vpn_controller.hpp"

namespace nv::ui {

class ImportSheet : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool needsDialAddress READ needsDialAddress CONSTANT)
  Q_PROPERTY(bool needsCertificate READ needsCertificate CONSTANT)
  Q_PROPERTY(bool embeddedCertificate READ embeddedCertificate CONSTANT)
  Q_PROPERTY(QString dnsPlaceholder READ dnsPlaceholder CONSTANT)
  Q_PROPERTY(QString dns READ dnsText WRITE setDnsText NOTIFY changed)
  Q_PROPERTY(QString address READ addressText WRITE setAddressText NOTIFY changed)
  Q_PROPERTY(bool hasPEM READ hasPEM NOTIFY changed)
  Q_PROPERTY(bool pickingPEM READ pickingPEM WRITE setPickingPEM NOTIFY changed)
  Q_PROPERTY(bool reading READ reading NOTIFY changed)
  Q_PROPERTY(QVariant message READ messageValue NOTIFY changed)
  Q_PROPERTY(bool saveEnabled READ saveEnabled NOTIFY changed)

 public:
  ImportSheet(std::shared_ptr<app::VPNController> vpn, app::ImportDraft draft, QObject* parent = nullptr);
  ~ImportSheet() override;

  const app::ImportDraft& draft() const { return draft_; }
  bool needsDialAddress() const { return draft_.needsDialAddress; }
  bool needsCertificate() const { return draft_.needsCertificate; }
  bool embeddedCertificate() const { return draft_.embeddedCertificate; }
  QString dnsPlaceholder() const;
  const std::string& dns() const { return dns_; }
  const std::string& address() const { return address_; }
  QString dnsText() const { return QString::fromStdString(dns_); }
  QString addressText() const { return QString::fromStdString(address_); }
  void setDnsText(const QString& text);
  void setAddressText(const QString& text);
  const std::optional<app::Bytes>& pem() const { return pem_; }
  bool hasPEM() const { return pem_.has_value(); }
  bool pickingPEM() const { return pickingPEM_; }
  void setPickingPEM(bool on);
  bool reading() const { return reading_; }
  const std::optional<std::string>& message() const { return message_; }
  QVariant messageValue() const;
  // Off while reading, while the controller is busy or the VPN active, and while a needed
  // certificate is missing. The texts are not judged here.
  bool saveEnabled() const;

  // The certificate button: journals the request, then presents the picker.
  Q_INVOKABLE void choosePEM();
  // The picker's outcome: a file (an empty address is no file and changes nothing), or the
  // user's cancel, which changes nothing either.
  Q_INVOKABLE void pemPicked(const QUrl& file);
  Q_INVOKABLE void pemCancelled();
  // Hands everything to the controller; closes the sheet when it saved, shows its error if not.
  Q_INVOKABLE void save();

 signals:
  void changed();
  void dismissRequested();

 public:
  struct Alive;

 private:
  void setReading(bool on);
  void setMessage(std::optional<std::string> text);

  std::shared_ptr<app::VPNController> vpn_;
  app::ImportDraft draft_;
  std::shared_ptr<Alive> alive_;
  std::string dns_;
  std::string address_;
  std::optional<app::Bytes> pem_;
  bool pickingPEM_ = false;
  bool reading_ = false;
  std::optional<std::string> message_;
};

}  // namespace nv::ui
