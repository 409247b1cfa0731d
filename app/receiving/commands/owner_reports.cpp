#include "app/receiving/commands/owner_reports.hpp"

namespace lumbrel_app::receiving::commands {

asio::awaitable<void> tell_owner(platform::shell::AppHandle, lumbrel_core::base::CofferId, std::string_view) {
  // The report goes out through the received coffers' sender once it is
  // in; until then the owner learns of a pause or forget by the reports
  // stopping.
  co_return;
}

}  // namespace lumbrel_app::receiving::commands
