/*
 * Derives the texts a sheet is known and shown by from the one variant in DashboardSheet, with no
 * other state. Four of the methods ask which alternative is held by type, while kind() uses its
 * position in the variant. A new sheet therefore needs a lambda in each visit and a name at the
 * matching place in kind()'s table.
 */
#include "clients/linux/App/ui/dashboard/dashboard_sheet.hpp"

namespace nv::ui {

namespace {
// Inherits the call operator of every lambda given and merges them into one overload set, from
// which std::visit picks by the alternative's type. With no catch-all lambda in the visits below,
// an alternative left unhandled fails to compile.
template <class... F>
struct Cases : F... {
  using F::operator()...;
};
// Lets Cases{...} deduce its arguments, since lambda types cannot be written out.
template <class... F>
Cases(F...) -> Cases<F...>;
}  // namespace

std::string DashboardSheet::id() const {
  // std::visit needs one return type from all lambdas, hence the explicit std::string on those
  // returning literals. Two reviews with different drafts get different ids, so the second
  // replaces the first; two profiles both give "profile".
  return std::visit(Cases{
                        [](const SignIn& s) -> std::string { return s.telegram ? "telegram" : "email"; },
                        [](const Profile&) -> std::string { return "profile"; },
                        [](const Review& r) -> std::string { return r.draft.id.upper(); },
                        [](const Help&) -> std::string { return "help"; },
                        [](const Journal&) -> std::string { return "journal"; },
                        [](const TopUp&) -> std::string { return "topUp"; },
                        [](const Account&) -> std::string { return "account"; },
                        [](const Servers&) -> std::string { return "servers"; },
                        [](const Privacy&) -> std::string { return "privacy"; },
                    },
                    value);
}

std::string DashboardSheet::kind() const {
  // The order must follow the alternatives of Case: Review is at index 2, and names[2] is
  // "review". The compiler does not check this, and a table shorter than the variant would be read
  // past its end.
  static const char* const names[] = {"signIn", "profile", "review", "help",   "journal",
                                      "topUp",  "account", "servers", "privacy"};
  return names[value.index()];
}

// The sign-in sheet opens in its identity stage.
std::string DashboardSheet::title() const {
  return std::visit(Cases{
                        [](const SignIn& s) -> std::string { return s.telegram ? "Вход через Telegram" : "Вход по email"; },
                        [](const Profile&) -> std::string { return "Сведения о профиле"; },
                        [](const Review&) -> std::string { return "Импорт профиля"; },
                        [](const Help&) -> std::string { return "Как подключиться"; },
                        [](const Journal&) -> std::string { return "Журнал диагностики"; },
                        [](const TopUp&) -> std::string { return "Пополнить баланс"; },
                        [](const Account&) -> std::string { return "Профиль"; },
                        [](const Servers&) -> std::string { return "Серверы подписки"; },
                        [](const Privacy&) -> std::string { return "Конфиденциальность VPN"; },
                    },
                    value);
}

std::string DashboardSheet::symbol() const {
  // Profile and Journal share "doc.text", so a symbol does not identify a sheet; id() or kind()
  // does.
  return std::visit(Cases{
                        [](const SignIn& s) -> std::string { return s.telegram ? "paperplane" : "envelope"; },
                        [](const Profile&) -> std::string { return "doc.text"; },
                        [](const Review&) -> std::string { return "square.and.arrow.down"; },
                        [](const Help&) -> std::string { return "questionmark.circle"; },
                        [](const Journal&) -> std::string { return "doc.text"; },
                        [](const TopUp&) -> std::string { return "wallet.bifold"; },
                        [](const Account&) -> std::string { return "person"; },
                        [](const Servers&) -> std::string { return "server.rack"; },
                        [](const Privacy&) -> std::string { return "shield"; },
                    },
                    value);
}

std::string DashboardSheet::closeTitle() const {
  // Review alone gets the cancel label; every other sheet, sign-in included, gets the close label.
  return std::holds_alternative<Review>(value) ? "Отмена" : "Закрыть";
}

}  // namespace nv::ui
