#include "app/commands/open_folder.hpp"

#include <sys/stat.h>

#include "app/state/app_state.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_app::commands {

namespace {
constexpr std::string_view log_target = "lumbrel_app::commands";
}

asio::awaitable<std::optional<std::string>> open_folder_in_file_manager(platform::shell::AppHandle app,
                                                                        std::filesystem::path folder) {
  auto work = [folder] {
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  auto there = co_await state::blocking(std::move(work));
  if (!there) co_return there.error().full_text();
  if (!*there) co_return std::string(folder_gone);
  // The opener takes the path's bytes, so a name that is not valid text
  // still opens exactly this folder.
  if (auto r = app.opener().open_path(folder); !r) {
    LOG_WARN(log_target, "the file manager did not open a folder", {{"error", r.error()}});
    co_return std::string(folder_not_opened);
  }
  co_return std::nullopt;
}

}  // namespace lumbrel_app::commands
