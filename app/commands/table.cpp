/*
 * Keeps the command rows by name and runs the one an invocation asks for, either directly on the
 * caller's thread or as a detached coroutine on the runtime. The builders at the end fill just the
 * body that fits their kind, so dispatch can pick a body by kind alone.
 */
#include "app/commands/table.hpp"

#include <algorithm>
#include <stdexcept>

namespace lumbrel_app::commands {

void CommandTable::add(Command command) {
  // Copied first, because the command is moved away in the next statement while its error text
  // still needs the name.
  std::string name = command.name;
  if (!rows_.emplace(name, std::move(command)).second) throw std::logic_error("the command " + name + " is there twice");
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = rows_.find(std::string(name));
  return it == rows_.end() ? nullptr : &it->second;
}

bool CommandTable::dispatch(Invocation& invocation) const {
  const Command* row = find(invocation.command());
  if (row == nullptr) return false;
  if (row->kind == Kind::task) {
    // Fetched before the invocation is moved into the task.
    auto runtime = invocation.app().runtime();
    runtime.spawn(row->task(std::move(invocation))).detach();
  } else {
    row->now(invocation);
  }
  return true;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, row] : rows_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

Command inline_command(std::string name, std::function<void(Invocation&)> body) {
  return Command{std::move(name), Kind::inline_answer, std::move(body), {}};
}
Command sync_command(std::string name, std::function<void(Invocation&)> body) {
  return Command{std::move(name), Kind::sync, std::move(body), {}};
}
Command task_command(std::string name, std::function<asio::awaitable<void>(Invocation)> body) {
  return Command{std::move(name), Kind::task, {}, std::move(body)};
}

}  // namespace lumbrel_app::commands
