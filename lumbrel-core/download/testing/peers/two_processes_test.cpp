// A sender process serving a real folder and a receiver process playing the
// runner, on 127.0.0.1 over real QUIC: files and times arrive whole, a
// receiver killed with SIGKILL mid-file resumes from its batch store, and a
// new version is followed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "lumbrel-core/store/sqlite/open.hpp"
#include "lumbrel-core/ticket/ticket.hpp"
#include "platform/crypto/random.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::int64_t file_time = 1'600'000'000;
constexpr std::uint64_t big_size = 24 * 1024 * 1024 + 11;

// A child process with its standard input and output on pipes.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
    if (from_ != nullptr) ::fclose(from_);
  }

  // The next line of its output, none at its end.
  std::optional<std::string> line() {
    char* buf = nullptr;
    std::size_t cap = 0;
    const ssize_t n = ::getline(&buf, &cap, from_);
    std::optional<std::string> out;
    if (n > 0) out = std::string(buf, static_cast<std::size_t>(n) - (buf[n - 1] == '\n' ? 1 : 0));
    std::free(buf);
    return out;
  }
  void say(const std::string& text) {
    const std::string l = text + "\n";
    if (::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) throw std::runtime_error("write");
  }
  void kill_hard() { ::kill(pid_, SIGKILL); }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
  bool waited_ = false;
};

struct Event {
  int kind = 0;
  std::uint64_t bytes = 0;
  std::string path;
};

// The receiver's run: its events and its last lines.
struct ReceiverRun {
  std::vector<Event> events;
  std::vector<std::string> other;
  int code = -1;
  std::size_t count(int kind) const {
    return static_cast<std::size_t>(std::ranges::count_if(events, [&](const Event& e) { return e.kind == kind; }));
  }
  std::optional<Event> first(int kind, const std::string& path) const {
    for (const auto& e : events) {
      if (e.kind == kind && e.path == path) return e;
    }
    return std::nullopt;
  }
};

std::optional<Event> parse_event(const std::string& line) {
  if (!line.starts_with("event ")) return std::nullopt;
  std::istringstream in(line.substr(6));
  Event e;
  in >> e.kind >> e.bytes;
  std::getline(in >> std::ws, e.path);
  return e;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, std::size_t size) {
  fs::create_directories(p.parent_path());
  std::vector<std::uint8_t> bytes(size);
  platform::crypto::random_bytes(bytes);
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<std::streamsize>(bytes.size()));
  const struct timespec times[2] = {{0, UTIME_OMIT}, {file_time, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

std::int64_t mtime_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

class TwoProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& n : {"a.txt", "report:1.txt", "CON", "a<b>", "trail.", "Docs/x.txt", "docs/y.txt"}) {
      put(share() / n, 3000);
    }
    put(share() / "big.bin", big_size);
    sender_ = std::make_unique<Child>(std::vector<std::string>{DOWNLOAD_SENDER, share(), dir_ / "work"});
    auto l = sender_->line();
    ASSERT_TRUE(l && l->find("#") != std::string::npos) << (l ? *l : "no link");
    link_ = *l;
  }

  fs::path share() const { return dir_ / "share"; }

  Child start_receiver(const fs::path& out, const fs::path& data, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{DOWNLOAD_RECEIVER, link_, out, data};
    args.insert(args.end(), extra.begin(), extra.end());
    return Child(std::move(args));
  }
  static ReceiverRun finish(Child& child, ReceiverRun run = {}) {
    while (auto l = child.line()) {
      if (auto e = parse_event(*l)) {
        run.events.push_back(*e);
      } else {
        run.other.push_back(*l);
      }
    }
    run.code = child.wait();
    return run;
  }
  ReceiverRun receive(const fs::path& out, const fs::path& data) {
    Child child = start_receiver(out, data);
    return finish(child);
  }

  // Where each received file was saved, from the receiver's database.
  std::map<std::string, std::string> saved_as(const fs::path& data) const {
    auto store = lumbrel_core::store::sqlite::open_state_database(data).value();
    const auto id = lumbrel_core::ticket::parse_ticket(link_).value().coffer_id;
    std::map<std::string, std::string> m;
    const auto rows = store->list_downloaded_files(id).value();
    for (const auto& r : rows) m[r.path] = r.saved_as;
    return m;
  }

  platform::fs::testing::TempDir dir_;
  std::unique_ptr<Child> sender_;
  std::string link_;
};

constexpr int large_started = 16, large_progress = 17, file_landed = 18, already_there = 21, occupied = 22,
              kept_from_earlier = 23, saved_other = 9;

TEST_F(TwoProcesses, EveryFileArrivesWholeWithItsTimeAndANewVersionIsFollowed) {
  const fs::path out = dir_ / "out" / "Shared";
  const fs::path data = dir_ / "data";
  ReceiverRun first = receive(out, data);
  ASSERT_EQ(first.code, 0) << (first.other.empty() ? "" : first.other.front());
  EXPECT_EQ(first.other.front().rfind("done seq=1 ", 0), 0u);
  EXPECT_GE(first.count(saved_other), 5u);
  const auto places = saved_as(data);
  ASSERT_EQ(places.size(), 8u);
  for (const auto& [path, saved] : places) {
    EXPECT_EQ(read_all(out / saved), read_all(share() / path)) << path;
    EXPECT_EQ(mtime_of(out / saved), file_time) << path;
  }

  // The receiver edits one file, the sender changes it and another and
  // drops a third, then publishes.
  std::ofstream(out / "a.txt") << "mine";
  put(share() / "a.txt", 4000);
  put(share() / "Docs/x.txt", 5000);
  fs::remove(share() / "CON");
  sender_->say("next");
  EXPECT_EQ(sender_->line(), std::optional<std::string>("served 2"));
  ReceiverRun second = receive(out, data);
  ASSERT_EQ(second.code, 0);
  EXPECT_EQ(second.other.front().rfind("done seq=2 ", 0), 0u);
  EXPECT_EQ(second.count(file_landed), 1u);  // Docs/x.txt only
  EXPECT_EQ(second.count(occupied), 1u);
  EXPECT_EQ(second.count(kept_from_earlier), 1u);
  EXPECT_EQ(read_all(out / "a.txt"), "mine");
  EXPECT_TRUE(fs::exists(out / places.at("CON")));
  EXPECT_EQ(read_all(out / places.at("Docs/x.txt")), read_all(share() / "Docs/x.txt"));
  EXPECT_EQ(saved_as(data).at("report:1.txt"), places.at("report:1.txt"));
}

TEST_F(TwoProcesses, AReceiverKilledMidFileResumesFromItsBatch) {
  const fs::path out = dir_ / "out" / "Shared";
  const fs::path data = dir_ / "data";
  {
    // It kills itself with SIGKILL 8 MiB into the large file, once the batch
    // store's flush step has passed.
    Child child = start_receiver(out, data, {"--die-after", std::to_string(8 * 1024 * 1024)});
    bool cut = false;
    while (auto l = child.line()) cut = cut || *l == "cut";
    EXPECT_EQ(child.wait(), -1);  // killed by the signal
    ASSERT_TRUE(cut) << "the large file ended before it could be cut";
  }
  // No half file lies outside the partial folder.
  EXPECT_FALSE(fs::exists(out / "big.bin"));
  const auto recorded = saved_as(data);
  std::set<std::string> recorded_places;
  for (const auto& [path, saved] : recorded) {
    EXPECT_EQ(read_all(out / saved), read_all(share() / path)) << path;
    recorded_places.insert(saved);
  }
  // Every file outside ".lumbrel-partial" is whole: a recorded one, or one
  // whose row was not written yet but whose content is complete.
  for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".lumbrel-partial") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->path().filename().string().starts_with(".lumbrel")) continue;
    const std::string rel = it->path().lexically_relative(out).generic_string();
    if (!recorded_places.contains(rel)) {
      EXPECT_EQ(fs::file_size(it->path()), 3000u) << rel;
    }
  }

  ReceiverRun again = receive(out, data);
  ASSERT_EQ(again.code, 0) << (again.other.empty() ? "" : again.other.front());
  const auto started = again.first(large_started, "big.bin");
  const auto fetched = again.first(file_landed, "big.bin");
  ASSERT_TRUE(started && fetched);
  // What the batch store kept. Progress counts bytes as they come off the
  // wire, ahead of the store: the get's progress slack (64 groups of 16 KiB),
  // its import channel (64 groups) and the store's groups ready to write (256)
  // may all be full at the cut while the fetch goes on, so the store holds at
  // least 8 MiB less those 6 MiB.
  EXPECT_GE(started->bytes, 2u * 1024 * 1024);
  // Only the missing part crosses the wire again: the blob (the file, its
  // chunk headers and tags) less what the batch held.
  EXPECT_LE(fetched->bytes + started->bytes, big_size + big_size / 1024 + 64);
  // Files landed before the kill are not fetched again.
  for (const auto& [path, saved] : recorded) EXPECT_FALSE(again.first(file_landed, saved).has_value()) << path;
  EXPECT_GE(again.count(already_there), recorded.size());
  EXPECT_EQ(read_all(out / "big.bin"), read_all(share() / "big.bin"));
  EXPECT_EQ(mtime_of(out / "big.bin"), file_time);
}

}  // namespace
