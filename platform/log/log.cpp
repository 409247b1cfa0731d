/*
 * Takes an event from its call site to one line in a sink. publish makes a Subscriber current for
 * the whole process and raises the generation number; call sites and spans cache their filter
 * results under that number, so a swap makes old results stale without visiting them. An event
 * that passes goes to Subscriber::write, which formats it and hands the line to the sink. Spans
 * are nodes that point to their parents, and only their cached threshold changes after they are
 * made.
 */
#include "platform/log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace platform::log {

// One node of a span chain. Children share ownership of the parent, so a chain stays whole even
// after the outer Span objects are gone. The cache is mutable because nodes are reached through
// pointers to const.
struct Span::Data {
  Data(std::string_view t, std::string_view n, std::vector<OwnedField> f, std::shared_ptr<const Data> p)
      : target(t), name(n), fields(std::move(f)), parent(std::move(p)) {}

  std::string target;
  std::string name;
  std::vector<OwnedField> fields;
  std::shared_ptr<const Data> parent;
  // generation << 8 | the span's threshold under that generation's subscriber.
  mutable std::atomic<std::uint64_t> level_cache{0};
};

namespace {

// Copies the names and values, because a Field's name is a view that need only last for the call
// while a span lives on.
std::vector<OwnedField> own(std::initializer_list<Field> fields) {
  std::vector<OwnedField> out;
  out.reserve(fields.size());
  for (const Field& f : fields) out.push_back(OwnedField{std::string(f.name), f.value.text()});
  return out;
}

// The process's subscriber and the counters the call sites read.
std::atomic<const Subscriber*> current{nullptr};
// Kept apart from "current" because the test functions swap the subscriber without counting as an
// installation.
std::atomic<bool> installed{false};
// Guards only the list below; events read "current" and never take this lock.
std::mutex kept_mutex;
// Never freed: another thread may be in the middle of an event.
std::vector<std::unique_ptr<Subscriber>>* kept = nullptr;

// The generation must rise after the pointer is stored. enabled_slow reads them in the opposite
// order, so whoever sees the new number also sees the new subscriber. In the other order, an
// answer from the old subscriber could be cached under the new number and stay. Null stores a
// maximum of 0, which is below every Level.
void publish(const Subscriber* subscriber) {
  detail::max_level.store(
      subscriber == nullptr ? 0 : static_cast<std::uint8_t>(subscriber->filter().max_level()),
      std::memory_order_relaxed);
  current.store(subscriber, std::memory_order_release);
  detail::generation.fetch_add(1, std::memory_order_acq_rel);
}

const Subscriber* keep(std::unique_ptr<Subscriber> subscriber) {
  std::lock_guard lock(kept_mutex);
  if (kept == nullptr) kept = new std::vector<std::unique_ptr<Subscriber>>();
  kept->push_back(std::move(subscriber));
  // The pointer stays valid when the vector grows, since growth moves the unique_ptrs and not the
  // subscribers they own.
  return kept->back().get();
}

// Text that may stand bare in a line; otherwise it is quoted and escaped.
bool needs_quotes(std::string_view text) {
  // An empty value is quoted so that it shows as a value and does not look cut off after the '='.
  if (text.empty()) return true;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || ch == '"' || ch == '=' || ch == '\\') return true;
  }
  return false;
}

void append_value(std::string& out, std::string_view text) {
  if (needs_quotes(text)) {
    out += platform::error::debug_str(text);
  } else {
    out += platform::error::lossy_utf8(text);
  }
}

// A message keeps its words but never breaks the line.
void append_message(std::string& out, std::string_view text) {
  for (const char ch : platform::error::lossy_utf8(text)) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
}

void append_fields(std::string& out, std::span<const OwnedField> fields) {
  bool first = true;
  for (const OwnedField& f : fields) {
    if (!first) out += ' ';
    first = false;
    out += f.name;
    out += '=';
    append_value(out, f.value);
  }
}

// Goes up to the outermost span first and writes on the way back, so the order is from outside in:
// a span "pass" inside "serve" with n=1 gives "serve{n=1}:pass:".
void append_span(std::string& out, const Span::Data& span) {
  if (span.parent) append_span(out, *span.parent);
  out += span.name;
  if (!span.fields.empty()) {
    out += '{';
    append_fields(out, span.fields);
    out += '}';
  }
  out += ':';
}

// Writes UTC with microseconds: 5000000 ns divided by 1000 is 5000, padded to ".005000". gmtime_r
// fills the local struct, so threads do not share a result buffer.
void append_time(std::string& out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm utc{};
  gmtime_r(&ts.tv_sec, &utc);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long>(ts.tv_nsec / 1000));
  out += buf;
}

// These are ANSI colour sequences, which stay in force until a reset, so format writes one after
// the level name.
std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view bold = "\x1b[1m";
constexpr std::string_view reset = "\x1b[0m";

class StderrSink final : public Sink {
 public:
  void write_line(std::string_view line) override {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    // The newline joins the line in one buffer, so both normally go out in a single write.
    buf += '\n';
    // Held until the whole buffer is out. write may accept only a part, and without the lock
    // another thread's line could land in the gap.
    std::lock_guard lock(mutex_);
    std::size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = ::write(STDERR_FILENO, buf.data() + done, buf.size() - done);
      if (n < 0) {
        // A signal arrived before anything was written, so the same bytes are tried again.
        if (errno == EINTR) continue;
        return;  // nowhere left to say so
      }
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  std::mutex mutex_;
};

}  // namespace

namespace detail {
std::atomic<std::uint8_t> max_level{0};
// Starts at 1 because a new span's level_cache is 0, which reads as generation 0 and so never
// counts as current.
std::atomic<std::uint64_t> generation{1};
}  // namespace detail

// Span

Span::Span(std::string_view target, std::string_view name, std::initializer_list<Field> fields)
    : data_(std::make_shared<Data>(target, name, own(fields), nullptr)) {}

// Called on a none span, this passes a null parent and so makes a root span.
Span Span::child(std::string_view target, std::string_view name, std::initializer_list<Field> fields) const {
  return Span(std::make_shared<Data>(target, name, own(fields), data_));
}

Span::Span(std::string_view target, std::string_view name, std::vector<OwnedField> fields)
    : data_(std::make_shared<Data>(target, name, std::move(fields), nullptr)) {}

Span Span::child(std::string_view target, std::string_view name, std::vector<OwnedField> fields) const {
  return Span(std::make_shared<Data>(target, name, std::move(fields), data_));
}

// Returns a reference, so a none span needs a string that outlives the call; the static one serves
// for that.
const std::string& Span::name() const {
  static const std::string none;
  return data_ ? data_->name : none;
}

// Sinks

std::shared_ptr<Sink> stderr_sink() {
  // One sink for the whole process, so that all users of it share the mutex that keeps lines
  // apart.
  static const std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
  return sink;
}

void MemorySink::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
}

// Returns a copy made under the lock, so the caller can go through it while other threads keep
// writing.
std::vector<std::string> MemorySink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Subscriber

Subscriber::Subscriber(Filter filter, std::shared_ptr<Sink> sink, bool colour)
    : filter_(std::move(filter)), sink_(std::move(sink)), colour_(colour) {}

Subscriber Subscriber::from_env(const EnvLookup& env, std::shared_ptr<Sink> sink, bool sink_is_terminal) {
  std::vector<std::string> notes;
  Filter filter = Filter::parse(env("LUMBREL_LOG").value_or(""), &notes);
  // Must run before the sink is moved into the subscriber below. The notes go straight to the
  // sink, so the filter just read cannot hide them.
  for (const std::string& note : notes) sink->write_line("LUMBREL_LOG: " + note);
  const auto no_colour = env("NO_COLOR");
  // An unset NO_COLOR and an empty one both leave colour on for a terminal.
  const bool colour = sink_is_terminal && !(no_colour && !no_colour->empty());
  return Subscriber(std::move(filter), std::move(sink), colour);
}

// Answers without caches, by the same rule as Callsite::enabled_slow, so a change here belongs
// there too. The target is tried first; the spans are walked from the innermost outwards only if
// that fails and a span directive exists.
bool Subscriber::enabled(Level level, std::string_view target, const Span* span) const {
  if (allows(filter_.target_level(target), level)) return true;
  if (span == nullptr || !filter_.has_span_directives()) return false;
  for (const Span::Data* d = span->data_.get(); d != nullptr; d = d->parent.get()) {
    if (allows(filter_.span_level(d->target, d->name, d->fields), level)) return true;
  }
  return false;
}

// Builds time, level, target, spans, message and fields in this order, without a newline, which is
// left to the sink. Each colour code is closed by a reset before the next part begins.
std::string Subscriber::format(Level level, std::string_view target, const Span* span, std::string_view message,
                               std::span<const Field> fields) const {
  std::string line;
  line.reserve(128);
  if (colour_) line += dim;
  append_time(line);
  if (colour_) line += reset;
  line += ' ';
  const std::string_view name = level_name(level);
  // Pads on the left to five characters, so "WARN" and "INFO" get one more space and the targets
  // line up.
  for (std::size_t pad = name.size(); pad < 5; ++pad) line += ' ';
  if (colour_) line += level_colour(level);
  line += name;
  if (colour_) line += reset;
  line += ' ';
  if (colour_) line += dim;
  line += target;
  line += ':';
  if (colour_) line += reset;
  if (span != nullptr && span->data_) {
    line += ' ';
    if (colour_) line += bold;
    append_span(line, *span->data_);
    if (colour_) line += reset;
  }
  line += ' ';
  append_message(line, message);
  for (const Field& f : fields) {
    line += ' ';
    if (colour_) line += dim;
    line += f.name;
    line += '=';
    if (colour_) line += reset;
    append_value(line, f.value.text());
  }
  return line;
}

void Subscriber::write(Level level, std::string_view target, const Span* span, std::string_view message,
                       std::span<const Field> fields) const {
  sink_->write_line(format(level, target, span, message, fields));
}

// The process's subscriber

std::expected<void, InstallError> install(Subscriber subscriber) {
  // The exchange lets exactly one caller through even when several threads try at once; a refused
  // subscriber is dropped.
  if (installed.exchange(true)) return std::unexpected(InstallError{});
  publish(keep(std::make_unique<Subscriber>(std::move(subscriber))));
  return {};
}

std::expected<void, InstallError> install_default() {
  // Checked early so that a second call neither reads the environment nor writes notes to stderr.
  // If two threads both get past it, install still admits only one.
  if (installed.load()) return std::unexpected(InstallError{});
  return install(Subscriber::from_env(process_env, stderr_sink(), ::isatty(STDERR_FILENO) == 1));
}

void event(Level level, std::string_view target, const Span* span, std::string_view message,
           std::initializer_list<Field> fields) {
  // Pairs with the release store in publish, so the subscriber is seen fully built.
  const Subscriber* sub = current.load(std::memory_order_acquire);
  if (sub == nullptr || !sub->enabled(level, target, span)) return;
  sub->write(level, target, span, message, std::span<const Field>(fields.begin(), fields.size()));
}

namespace detail {

namespace {

// The threshold a span and the spans around it give the events inside,
// cached in the span for one subscriber generation.
LevelFilter span_level(const Filter& filter, const Span::Data* data, std::uint64_t gen) {
  if (data == nullptr) return LevelFilter::Off;
  const std::uint64_t cached = data->level_cache.load(std::memory_order_relaxed);
  if ((cached >> 8) == gen) return static_cast<LevelFilter>(cached & 0xFF);
  // The stored result covers this span and all its ancestors. That holds for a whole generation
  // because neither the fields nor the parent change.
  const LevelFilter level = more_verbose(filter.span_level(data->target, data->name, data->fields),
                                         span_level(filter, data->parent.get(), gen));
  // Level and generation share one word, so a reader cannot combine halves of two stores.
  // Generation 3 with Debug (4) gives 3 * 256 + 4 = 772, and 772 >> 8 is 3 again.
  data->level_cache.store(gen << 8 | static_cast<std::uint8_t>(level), std::memory_order_relaxed);
  return level;
}

}  // namespace

bool Callsite::enabled_slow(const Span* span) const {
  // Read before the subscriber, to match the order in publish. A swap in between can only file a
  // result under the old number, where it soon goes stale.
  const std::uint64_t gen = generation.load(std::memory_order_acquire);
  const Subscriber* sub = current.load(std::memory_order_acquire);
  if (sub == nullptr) return false;
  const std::uint64_t cached = verdict_.load(std::memory_order_relaxed);
  bool pass;
  if ((cached >> 1) == gen) {
    pass = (cached & 1) != 0;
  } else {
    pass = allows(sub->filter().target_level(target_), level_);
    // The low bit holds the answer: generation 3 and a pass give 7. Only the target's part is
    // cached here, since the same call site may run inside different spans; their part is cached
    // in the spans.
    verdict_.store(gen << 1 | (pass ? 1 : 0), std::memory_order_relaxed);
  }
  if (pass) return true;
  if (span == nullptr || !sub->filter().has_span_directives()) return false;
  return allows(span_level(sub->filter(), span->data_.get(), gen), level_);
}

// Does no filtering, so the caller must have had a yes from the enabled check. The pointer is
// loaded again and may have changed since then, even to null.
void Callsite::emit(const Span* span, std::string_view message, std::initializer_list<Field> fields) const {
  const Subscriber* sub = current.load(std::memory_order_acquire);
  if (sub == nullptr) return;
  sub->write(level_, target_, span, message, std::span<const Field>(fields.begin(), fields.size()));
}

// Null switches logging off. The returned pointer can be restored at any later time, because
// subscribers are never freed.
const Subscriber* replace_for_tests(std::unique_ptr<Subscriber> subscriber) {
  const Subscriber* previous = current.load(std::memory_order_acquire);
  publish(subscriber ? keep(std::move(subscriber)) : nullptr);
  return previous;
}

// Going through publish raises the generation again, which discards what was cached under the
// test's subscriber.
void restore_for_tests(const Subscriber* previous) { publish(previous); }

}  // namespace detail

}  // namespace platform::log
