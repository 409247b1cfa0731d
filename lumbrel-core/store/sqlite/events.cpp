/*
 * Hands store events to one process-wide sink, or writes them to standard error as single lines
 * while none is set.
 */
#include "lumbrel-core/store/sqlite/events.hpp"

#include <cstdio>
#include <mutex>

namespace lumbrel_core::store::sqlite {

namespace {

std::mutex sink_mutex;
EventSink current_sink;

void to_stderr(const StoreEvent& e) {
  std::string line = e.level == EventLevel::Warn ? " WARN " : " INFO ";
  line += e.target;
  line += ": ";
  line += e.message;
  for (const auto& [k, v] : e.fields) line += " " + k + "=" + v;
  line += "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

EventSink set_event_sink(EventSink sink) {
  std::lock_guard lock(sink_mutex);
  return std::exchange(current_sink, std::move(sink));
}

void emit_event(const StoreEvent& event) {
  // The sink is copied under the lock and called after its release, so a sink may itself call
  // set_event_sink without deadlock.
  EventSink sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = current_sink;
  }
  if (sink) {
    sink(event);
  } else {
    to_stderr(event);
  }
}

}  // namespace lumbrel_core::store::sqlite
