// The command table: every command the page may call, with how it runs and
// its body. Each subsystem adds its own rows from its own folder; the
// dispatcher knows no command by name.
//
// Kinds: inline and sync rows run on the main thread inside the dispatcher
// and must stay short (inline rows are the dispatcher's own small answers);
// task rows move the invocation into a task on the runtime. A body decodes
// its own arguments before it does anything, and answers exactly once.
//
// Threading: rows are added before the shell runs; dispatching only reads.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/shell/shell.hpp"

namespace lumbrel_app::commands {

using platform::shell::Invocation;

enum class Kind { inline_answer, sync, task };

struct Command {
  std::string name;
  Kind kind = Kind::sync;
  // For inline and sync rows.
  std::function<void(Invocation&)> now;
  // For task rows.
  std::function<asio::awaitable<void>(Invocation)> task;
};

class CommandTable {
 public:
  // Adds a row; a name given twice is a programming error (std::logic_error).
  void add(Command command);
  // The shell's invoke handler: false when the name (matched exactly) is
  // not in the table.
  bool dispatch(Invocation& invocation) const;
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::unordered_map<std::string, Command> rows_;
};

Command inline_command(std::string name, std::function<void(Invocation&)> body);
Command sync_command(std::string name, std::function<void(Invocation&)> body);
Command task_command(std::string name, std::function<asio::awaitable<void>(Invocation)> body);

}  // namespace lumbrel_app::commands
