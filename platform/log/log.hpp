// Leveled, targeted log events with named fields and explicit spans.
//
// Logging from a module:
//
//   #include "platform/log/log.hpp"
//   constexpr std::string_view log_target = "lumbrel_core::share::files_keeper::keeper";
//
//   LOG_WARN(log_target, "could not read the folder", {{"error", err}, {"path", folder}});
//   LOG_INFO(log_target, "keeper started");
//   LOG_DEBUG(log_target, "pass done", {{"files", count}, {"bytes", total}});
//
// Field values may be text, paths, numbers, booleans or an error (its
// message). The target is the module's path; it must be a string with static
// storage (a literal or a constexpr string_view) and the same on every pass
// through one call. Levels: LOG_ERROR, LOG_WARN, LOG_INFO, LOG_DEBUG, LOG_TRACE.
//
// Spans are carried explicitly (a task hops threads, so nothing hides in
// thread-local state): make one and log "in" it; lines show the span's name
// and fields, and span directives of the filter can open up what runs inside.
//
//   platform::log::Span serve(log_target, "serve", {{"coffer", id_text}});
//   platform::log::Span pass = serve.child(log_target, "pass", {{"n", 3}});
//   LOG_WARN_IN(pass, log_target, "file vanished", {{"path", p}});
//
// Cost: a disabled event costs one relaxed atomic load and a compare when its
// level is above anything the filter lets through, and a cached per-call check
// otherwise; its message and fields are never built. Fields are only
// evaluated when the event passes.
//
// Output: one line per event on standard error:
//   2025-01-31T09:15:02.123456Z  WARN lumbrel_core::share: serve{coffer=ab}:pass{n=3}: file vanished path=/x
// Values holding spaces, quotes, '=' or control characters are quoted and escaped.
//
// Set-up, once per process (see `install_default`): the filter comes from
// LUMBREL_LOG (see filter.hpp for its directives), colours are used on a
// terminal unless NO_COLOR holds a non-empty value. Until a subscriber is
// installed, events go nowhere.
//
// Tests capture lines with platform/log/testing/capture.hpp.
//
// Note: <syslog.h> defines LOG_INFO and LOG_DEBUG too; do not include it
// alongside this header.
//
// Thread-safe: events may be logged from any thread at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/log/field.hpp"
#include "platform/log/filter.hpp"
#include "platform/log/level.hpp"

namespace platform::log {

namespace detail {
class Callsite;
}

// A named stretch of work with fields; events logged in it show it. A cheap
// handle: copies share one immutable record. A default-made span is none.
class Span {
 public:
  Span() = default;
  Span(std::string_view target, std::string_view name, std::initializer_list<Field> fields = {});
  // Fields gathered at run time.
  Span(std::string_view target, std::string_view name, std::vector<OwnedField> fields);

  // A span inside this one.
  Span child(std::string_view target, std::string_view name,
             std::initializer_list<Field> fields = {}) const;
  Span child(std::string_view target, std::string_view name, std::vector<OwnedField> fields) const;

  bool is_none() const { return data_ == nullptr; }
  const std::string& name() const;

  struct Data;

 private:
  explicit Span(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
  friend class Subscriber;
  friend class detail::Callsite;
};

// Where formatted lines go. `write_line` gets one line without its line feed;
// it may be called from several threads at once.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write_line(std::string_view line) = 0;
};

// Standard error, one write per line.
std::shared_ptr<Sink> stderr_sink();

// Keeps lines in memory, for tests.
class MemorySink final : public Sink {
 public:
  void write_line(std::string_view line) override;
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
std::optional<std::string> process_env(std::string_view name);

// A filter, a line format and a sink.
class Subscriber {
 public:
  Subscriber(Filter filter, std::shared_ptr<Sink> sink, bool colour);

  // The filter from LUMBREL_LOG (a note for each skipped directive is written
  // to `sink` at once), colour when `sink_is_terminal` and NO_COLOR does not
  // hold a non-empty value.
  static Subscriber from_env(const EnvLookup& env, std::shared_ptr<Sink> sink, bool sink_is_terminal);

  bool enabled(Level level, std::string_view target, const Span* span) const;
  // Writes the event without asking the filter.
  void write(Level level, std::string_view target, const Span* span, std::string_view message,
             std::span<const Field> fields) const;

  // The line as `write` would hand it to the sink.
  std::string format(Level level, std::string_view target, const Span* span, std::string_view message,
                     std::span<const Field> fields) const;

  const Filter& filter() const { return filter_; }
  bool colour() const { return colour_; }

 private:
  Filter filter_;
  std::shared_ptr<Sink> sink_;
  bool colour_;
};

// A second install in one process. The program ends abnormally with
// "Unable to install global subscriber" when it meets this.
class InstallError final : public platform::error::Error {
 public:
  std::string message() const override { return "a global log subscriber is already installed"; }
  std::string debug() const override { return "AlreadyInstalled"; }
};

// Makes `subscriber` the process's subscriber. Works once per process.
std::expected<void, InstallError> install(Subscriber subscriber);
// The program's standard subscriber: LUMBREL_LOG, NO_COLOR, standard error.
std::expected<void, InstallError> install_default();

// Logs through the process's subscriber, checking the filter each time (the
// macros are cheaper; use this where the level is only known at run time).
void event(Level level, std::string_view target, const Span* span, std::string_view message,
           std::initializer_list<Field> fields = {});

namespace detail {

extern std::atomic<std::uint8_t> max_level;
extern std::atomic<std::uint64_t> generation;

// One logging statement: its level and target, and the filter's verdict on
// them cached for the subscriber generation it was made under.
class Callsite {
 public:
  constexpr Callsite(Level level, std::string_view target) : level_(level), target_(target) {}

  bool enabled(const Span* span) const {
    if (static_cast<std::uint8_t>(level_) > max_level.load(std::memory_order_relaxed)) return false;
    return enabled_slow(span);
  }
  void emit(const Span* span, std::string_view message, std::initializer_list<Field> fields = {}) const;

 private:
  bool enabled_slow(const Span* span) const;

  Level level_;
  std::string_view target_;
  // generation << 1 | verdict; 0 before the first check.
  mutable std::atomic<std::uint64_t> verdict_{0};
};

inline const Span* span_ptr(const Span& span) { return &span; }
inline const Span* span_ptr(const Span* span) { return span; }

// Test support: swaps the process's subscriber regardless of `install`,
// returning the one it replaced. The subscriber is kept alive until the
// process ends, since other threads may still be using it.
const Subscriber* replace_for_tests(std::unique_ptr<Subscriber> subscriber);
void restore_for_tests(const Subscriber* previous);

}  // namespace detail

}  // namespace platform::log

#define LUMBREL_LOG_EVENT_(level, span, target, message, ...)                              \
  do {                                                                                     \
    static const ::platform::log::detail::Callsite lumbrel_log_callsite_{(level), (target)}; \
    const ::platform::log::Span* lumbrel_log_span_ = (span);                                \
    if (lumbrel_log_callsite_.enabled(lumbrel_log_span_)) {                                 \
      lumbrel_log_callsite_.emit(lumbrel_log_span_, (message) __VA_OPT__(, ) __VA_ARGS__);  \
    }                                                                                      \
  } while (false)

#define LOG_ERROR(target, message, ...) \
  LUMBREL_LOG_EVENT_(::platform::log::Level::Error, nullptr, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WARN(target, message, ...) \
  LUMBREL_LOG_EVENT_(::platform::log::Level::Warn, nullptr, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_INFO(target, message, ...) \
  LUMBREL_LOG_EVENT_(::platform::log::Level::Info, nullptr, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_DEBUG(target, message, ...) \
  LUMBREL_LOG_EVENT_(::platform::log::Level::Debug, nullptr, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_TRACE(target, message, ...) \
  LUMBREL_LOG_EVENT_(::platform::log::Level::Trace, nullptr, target, message __VA_OPT__(, ) __VA_ARGS__)

// The same inside a span (a Span or a pointer to one).
#define LOG_ERROR_IN(span, target, message, ...)                                                          \
  LUMBREL_LOG_EVENT_(::platform::log::Level::Error, ::platform::log::detail::span_ptr(span), target, \
                     message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WARN_IN(span, target, message, ...)                                                          \
  LUMBREL_LOG_EVENT_(::platform::log::Level::Warn, ::platform::log::detail::span_ptr(span), target, \
                     message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_INFO_IN(span, target, message, ...)                                                          \
  LUMBREL_LOG_EVENT_(::platform::log::Level::Info, ::platform::log::detail::span_ptr(span), target, \
                     message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_DEBUG_IN(span, target, message, ...)                                                          \
  LUMBREL_LOG_EVENT_(::platform::log::Level::Debug, ::platform::log::detail::span_ptr(span), target, \
                     message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_TRACE_IN(span, target, message, ...)                                                          \
  LUMBREL_LOG_EVENT_(::platform::log::Level::Trace, ::platform::log::detail::span_ptr(span), target, \
                     message __VA_OPT__(, ) __VA_ARGS__)
