// Events of the state store (WARN and INFO lines with a fixed target and
// named fields). They go to one process-wide sink, standard error by default;
// tests and the program's logging may put their own sink in place.
// Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumbrel_core::store::sqlite {

enum class EventLevel { Info, Warn };

struct StoreEvent {
  EventLevel level;
  std::string_view target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

using EventSink = std::function<void(const StoreEvent&)>;

// Replaces the sink; an empty function restores the standard-error sink.
// Answers the sink it replaced.
EventSink set_event_sink(EventSink sink);
void emit_event(const StoreEvent& event);

inline constexpr std::string_view target_open = "lumbrel_core::store::sqlite::open";
inline constexpr std::string_view target_migrations = "lumbrel_core::store::sqlite::migrations";
inline constexpr std::string_view target_space = "lumbrel_core::store::sqlite::space";

}  // namespace lumbrel_core::store::sqlite
