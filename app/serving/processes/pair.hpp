// A sender and a receiver of one coffer, each a real program with its own
// data folder, for tests that change the sender's folder under it and then
// look at both: the receiver's files and state word, the sender's problem.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/testing/keyring.hpp"
#include "app/testing/process_harness.hpp"
#include "app/testing/two_programs.hpp"

namespace lumbrel_app::serving::testing {

namespace fs = std::filesystem;
using lumbrel_app::testing::ProgramHome;
using lumbrel_app::testing::value_of;
using platform::shell::testing::Child;
using platform::shell::testing::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// True once `pred` holds, polled until `limit`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 120s) {
  const auto by = Clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= by) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// The regular files below `root`, by path relative to it; the receiver's
// marks of its folder are not among them. Relative by name only: fs::relative
// looks at the disk and throws when a partial copy is renamed meanwhile.
inline std::map<std::string, fs::path> files_below(const fs::path& root) {
  std::map<std::string, fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (it->is_regular_file(ec) && !rel.starts_with(".lumbrel-")) out[rel] = it->path();
  }
  return out;
}

// Folders of 200-byte names below `under`, nested until a path to them is
// longer than the system allows, with a file at the bottom; made and taken
// away again a folder at a time, as no path reaches them whole.
class TooDeep {
 public:
  explicit TooDeep(const fs::path& under) : name_(200, 'd') {
    chain_.push_back(::open(under.c_str(), O_PATH | O_DIRECTORY));
    for (std::size_t len = under.native().size(); len < 4200; len += name_.size() + 1) {
      ::mkdirat(chain_.back(), name_.c_str(), 0700);
      chain_.push_back(::openat(chain_.back(), name_.c_str(), O_PATH | O_DIRECTORY));
      if (len + name_.size() + 1 >= 4096 && shown_.empty()) shown_ = depth_name(chain_.size() - 1);
    }
    const int fd = ::openat(chain_.back(), "bottom.txt", O_WRONLY | O_CREAT, 0600);
    (void)::write(fd, "deep", 4);
    ::close(fd);
  }
  ~TooDeep() {
    ::unlinkat(chain_.back(), "bottom.txt", 0);
    ::close(chain_.back());
    chain_.pop_back();
    for (; !chain_.empty(); chain_.pop_back()) {
      ::unlinkat(chain_.back(), name_.c_str(), AT_REMOVEDIR);
      ::close(chain_.back());
    }
  }
  TooDeep(const TooDeep&) = delete;
  TooDeep& operator=(const TooDeep&) = delete;
  // The first folder too deep, below `under`, as the sender names it.
  const std::string& shown() const { return shown_; }

 private:
  std::string depth_name(std::size_t depth) const {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += (i ? "/" : "") + name_;
    return out;
  }
  std::string name_;
  std::vector<int> chain_;
  std::string shown_;
};

struct Pair {
  ProgramHome sender_home, receiver_home;
  fs::path sent = sender_home.home() / "Set";
  fs::path into = receiver_home.home() / "In";
  std::unique_ptr<Child> sender, receiver;
  Json id;

  // Sends `paths` (`sent` when none; filled by the caller) and has the
  // receiver take it, `before_receiving` run once the link is shown; false
  // with a failed expectation when either step does not come.
  bool send_and_receive(std::vector<std::string> paths = {}, const std::function<void()>& before_receiving = {}) {
    if (paths.empty()) paths.push_back(sent.string());
    sender = sender_home.start();
    id = value_of(sender->invoke("send", {{"name", "Set"}, {"paths", paths}}, 120s));
    if (!id.is_string()) return false;
    const Json link = lumbrel_app::testing::link_when_shown(*sender, id);
    EXPECT_TRUE(link.is_string()) << "the sender made no link";
    if (!link.is_string()) return false;
    if (before_receiving) before_receiving();
    receiver = receiver_home.start();
    const Json added = value_of(receiver->invoke(
        "add_received", {{"text", link}, {"folder", into.string()}, {"name", "Set"}, {"leftOut", Json::array()}}, 60s));
    EXPECT_TRUE(added.is_string()) << added.dump();
    return added.is_string();
  }

  // The receiver's files of the coffer.
  fs::path received_root() const { return into; }

  // Whether the receiver holds exactly `expected` (relative path → the
  // sender's file), byte for byte.
  bool holds(const std::map<std::string, fs::path>& expected) const {
    const auto got = files_below(received_root());
    if (got.size() != expected.size()) return false;
    for (const auto& [rel, path] : expected) {
      const auto it = got.find(rel);
      if (it == got.end() || !lumbrel_app::testing::same_content(path, it->second)) return false;
    }
    return true;
  }

  // The size of the largest copy in the receiver's partial folder: above 0
  // once a large file has begun to arrive.
  std::uintmax_t largest_partial() const {
    std::uintmax_t largest = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(into / ".lumbrel-partial", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code size_ec;
      const auto size = it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0;
      if (!size_ec) largest = std::max(largest, size);
    }
    return largest;
  }

  std::string receiver_state() { return lumbrel_app::testing::received_item(*receiver).value("state", ""); }

  // The sender's coffer view's problem: null when there is none.
  Json sender_problem() {
    const Json view = value_of(sender->invoke("coffer", {{"cofferId", id}}));
    return view.is_object() ? view["problem"] : Json(nullptr);
  }

  // The sender's coffer view's entry `name` (null when there is none).
  Json sender_entry(const std::string& name) {
    const Json view = value_of(sender->invoke("coffer", {{"cofferId", id}}));
    if (!view.is_object() || !view["entries"].is_array()) return nullptr;
    for (const Json& e : view["entries"]) {
      if (e.value("name", "") == name) return e;
    }
    return nullptr;
  }

  // Waits for the receiver to hold `expected` while up to date; says what
  // was there instead when it does not come.
  void converges_on(const std::map<std::string, fs::path>& expected, std::chrono::seconds limit = 120s) {
    const bool ok = eventually([&] { return receiver_state() == "up_to_date" && holds(expected); }, limit);
    std::string got;
    for (const auto& [rel, path] : files_below(received_root())) got += rel + " ";
    EXPECT_TRUE(ok) << "state " << receiver_state() << ", files: " << got;
  }
};

}  // namespace lumbrel_app::serving::testing
