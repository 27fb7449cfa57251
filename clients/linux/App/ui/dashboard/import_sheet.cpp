/*
 * Holds the user's edits to an import draft and runs two background tasks: reading the certificate
 * and saving. Each task holds a weak reference to Alive, not to the sheet, and reports through it
 * only if the sheet still exists. Outcomes land in the sheet's fields, and changed() then makes
 * the bound properties refresh.
 */
#include "clients/linux/App/ui/dashboard/import_sheet.hpp"

#include "clients/linux/App/ui/dashboard/imported_file.hpp"
#include "clients/linux/App/ui/dashboard/sheet_errors.hpp"

namespace nv::ui {

namespace tasks = app::tasks;

// What the sheet's tasks hold of it: the sheet while it exists, and how their outcomes reach it.
struct ImportSheet::Alive {
  // Null once the sheet's destructor has run; live() checks it before a task calls the methods
  // below.
  ImportSheet* sheet;

  // The certificate's read: the bytes replace the chosen ones; a failure keeps them.
  void pemRead(std::optional<app::Bytes> bytes, const std::exception_ptr& failed) {
    if (failed) {
      sheet->setMessage(describe(failed));
    } else {
      sheet->pem_ = std::move(bytes);
      sheet->setMessage(std::nullopt);
    }
    // Needed after success and failure alike: while reading_ stays true, saveEnabled() is false
    // and choosePEM() returns at once.
    sheet->setReading(false);
  }
  void saved(const std::exception_ptr& failed) {
    if (failed) sheet->setMessage(describe(failed));
    else emit sheet->dismissRequested();
  }
};

namespace {

using Weak = std::weak_ptr<ImportSheet::Alive>;

// The returned pointer keeps Alive valid for the whole call, even if a handler of dismissRequested
// destroys the sheet meanwhile.
std::shared_ptr<ImportSheet::Alive> live(const Weak& weak) {
  auto alive = weak.lock();
  return alive && alive->sheet ? alive : nullptr;
}

// Parameters are taken by value so that they live in the coroutine's frame and outlast the caller.
tasks::Async<void> readPEM(Weak weak, std::filesystem::path file) {
  std::optional<app::Bytes> read;
  std::exception_ptr failed;
  try {
    auto reading = ImportedFile::read(std::move(file));
    read = co_await reading;
  } catch (...) {
    failed = std::current_exception();
  }
  if (auto alive = live(weak)) alive->pemRead(std::move(read), failed);
}

tasks::Async<void> saving(Weak weak, std::shared_ptr<app::VPNController> vpn, app::ImportDraft draft, std::string dns,
                          std::optional<app::Bytes> pem, std::string address) {
  std::exception_ptr failed;
  try {
    // The task's own vpn pointer keeps the controller alive, so a save can finish after the sheet
    // is closed.
    auto op = vpn->save(std::move(draft), std::move(dns), std::move(pem), std::move(address));
    co_await op;
  } catch (...) {
    failed = std::current_exception();
  }
  if (auto alive = live(weak)) alive->saved(failed);
}

}  // namespace

// dns_ and address_ are read from draft_, not from the moved-from parameter; this relies on draft_
// being declared before them.
ImportSheet::ImportSheet(std::shared_ptr<app::VPNController> vpn, app::ImportDraft draft, QObject* parent)
    : QObject(parent),
      vpn_(std::move(vpn)),
      draft_(std::move(draft)),
      alive_(std::make_shared<Alive>(Alive{this})),
      dns_(draft_.defaultDNS),
      address_(draft_.defaultDialAddress) {
  // Save follows the controller's busy flag and phase.
  QObject::connect(vpn_.get(), &app::VPNController::busyChanged, this, &ImportSheet::changed);
  QObject::connect(vpn_.get(), &app::VPNController::phaseChanged, this, &ImportSheet::changed);
}

ImportSheet::~ImportSheet() { alive_->sheet = nullptr; }

QString ImportSheet::dnsPlaceholder() const { return QString::fromLatin1(app::ProfileStore::defaultIPv4Resolver); }

void ImportSheet::setDnsText(const QString& text) {
  // Unchanged text emits nothing, which stops a two-way binding from echoing.
  if (text == dnsText()) return;
  dns_ = text.toStdString();
  emit changed();
}

void ImportSheet::setAddressText(const QString& text) {
  if (text == addressText()) return;
  address_ = text.toStdString();
  emit changed();
}

void ImportSheet::setPickingPEM(bool on) {
  if (pickingPEM_ == on) return;
  pickingPEM_ = on;
  emit changed();
}

void ImportSheet::setReading(bool on) {
  if (reading_ == on) return;
  reading_ = on;
  emit changed();
}

void ImportSheet::setMessage(std::optional<std::string> text) {
  message_ = std::move(text);
  emit changed();
}

QVariant ImportSheet::messageValue() const { return message_ ? QVariant(QString::fromStdString(*message_)) : QVariant(); }

bool ImportSheet::saveEnabled() const {
  if (reading_ || vpn_->busy() || app::isActive(vpn_->phase())) return false;
  // Only the presence of the bytes counts, not their content: needsCertificate with no pem_ gives
  // false.
  return !(draft_.needsCertificate && !pem_);
}

void ImportSheet::choosePEM() {
  if (reading_) return;
  vpn_->record("ui_import", {{"kind", "pem"}, {"phase", "requested"}});
  setPickingPEM(true);
}

void ImportSheet::pemPicked(const QUrl& file) {
  setPickingPEM(false);
  if (file.isEmpty()) return;
  // Set before the task starts, so that the setReading(false) in pemRead comes after it.
  setReading(true);
  tasks::spawn(readPEM(alive_, ImportedFile::localFile(file)));
}

void ImportSheet::pemCancelled() { setPickingPEM(false); }

void ImportSheet::save() {
  // The task gets copies, so edits made during a save do not reach it, and a failed save leaves
  // the fields ready for another try.
  tasks::spawn(saving(alive_, vpn_, draft_, dns_, pem_, address_));
}

}  // namespace nv::ui
