// What tests of real programs sending to each other share: answers read as
// values, large files of a pattern no two blocks share, byte-for-byte
// comparison, a coffer's link once the sender has one, a received coffer's
// row (once it has a state), the sender's row of its reader, rows of a
// program's database; whether a lock file is free, a coffer id from its
// text, and a program's own coffers with their sharing words.
//
// A wait here that ends in vain writes where every program of the test
// stands (standard error, each thread's stack) to standard error: a program
// stuck in a step shows nothing else, and its home goes with the test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "platform/shell/testing/child.hpp"

namespace lumbrel_app::testing {

using platform::shell::testing::Child;
using platform::shell::testing::Json;

inline void tell_where_programs_stand(std::string_view waited_for) {
  std::cerr << "waited in vain for " << waited_for << "; the programs of this test:"
            << platform::shell::testing::where_children_stand() << std::endl;
}

// The answer's value, or a failed test with its error.
inline Json value_of(const std::optional<Json>& answer) {
  EXPECT_TRUE(answer);
  if (!answer) return nullptr;
  EXPECT_EQ((*answer)["ok"], true) << answer->dump();
  return (*answer)["value"];
}

// `size` bytes (a multiple of 4 KiB) in which no two 4 KiB blocks are equal;
// another `seed` gives other blocks.
inline void write_patterned(const std::filesystem::path& p, std::uint64_t size, std::uint64_t seed = 0) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::vector<std::uint64_t> block(512);
  for (std::uint64_t b = 0; b < size / 4096; ++b) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = (b + (seed << 40)) * 0x9e3779b97f4a7c15ull + i;
    out.write(reinterpret_cast<const char*>(block.data()), 4096);
  }
}

inline bool same_content(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> bx(1 << 20), by(1 << 20);
  while (x && y) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
  }
  return x.eof() && y.eof();
}

// The link of the coffer `id` as soon as its sender shows one; null when none
// came within `limit`.
inline Json link_when_shown(Child& sender, const Json& id, std::chrono::seconds limit = std::chrono::seconds(120)) {
  Json link = nullptr;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (link.is_null() && std::chrono::steady_clock::now() < until) {
    auto view = sender.invoke("share_view", {{"cofferId", id}});
    if (view && (*view)["ok"] == true && !(*view)["value"].is_null()) link = (*view)["value"]["link"];
    if (link.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (link.is_null()) tell_where_programs_stand("a coffer's link");
  return link;
}

// `folder` shared by `sender` as `name`: the coffer's id and its link (null
// when none came).
inline std::pair<Json, Json> share_folder(Child& sender, const std::filesystem::path& folder, const std::string& name) {
  const auto answer = sender.invoke("send", {{"name", name}, {"paths", {folder.string()}}}, std::chrono::seconds(120));
  if (!answer) tell_where_programs_stand("the answer to send");
  const Json id = value_of(answer);
  EXPECT_TRUE(id.is_string());
  return {id, link_when_shown(sender, id)};
}

// The coffer of `link` added to `receiver`, received into `into` as `name`,
// nothing left out: its id.
inline Json add_received(Child& receiver, const Json& link, const std::filesystem::path& into,
                         const std::string& name) {
  const auto answer = receiver.invoke(
      "add_received", {{"text", link}, {"folder", into.string()}, {"name", name}, {"leftOut", Json::array()}},
      std::chrono::seconds(60));
  if (!answer) tell_where_programs_stand("the answer to add_received");
  const Json id = value_of(answer);
  EXPECT_TRUE(id.is_string());
  return id;
}

// The received list's row for `id` (the first row when `id` is null); an
// empty object when there is none.
inline Json received_item(Child& program, const Json& id = nullptr) {
  const Json list = value_of(program.invoke("received"));
  if (!list.is_array()) return Json::object();
  for (const Json& row : list) {
    if (id.is_null() || row["id"] == id) return row;
  }
  return Json::object();
}

// The received list's row for the first coffer once its state is `state`
// (the last row seen after `within`).
inline Json wait_for_state(Child& receiver, std::string_view state,
                           std::chrono::seconds within = std::chrono::seconds(120)) {
  Json item;
  const auto by = std::chrono::steady_clock::now() + within;
  for (;;) {
    item = received_item(receiver);
    if (item.value("state", "") == state) return item;
    if (std::chrono::steady_clock::now() >= by) {
      if (within.count() > 0) {
        tell_where_programs_stand("the state " + std::string(state) + " (the last row: " + item.dump() + ")");
      }
      return item;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The received list's row for `id` (the first row when null) once
// `done(row)` holds (the last row seen after `within`).
template <typename Done>
Json row_once(Child& receiver, const Json& id, Done done, std::chrono::seconds within = std::chrono::seconds(120)) {
  Json row;
  const auto by = std::chrono::steady_clock::now() + within;
  for (;;) {
    row = received_item(receiver, id);
    if (done(row)) return row;
    if (std::chrono::steady_clock::now() >= by) {
      if (within.count() > 0) tell_where_programs_stand("a received row (the last: " + row.dump() + ")");
      return row;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A row's message; empty when it has none.
inline std::string message_of(const Json& row) {
  const auto it = row.find("message");
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The sender's readers row for its one reader once it has `word` (or the
// last one seen after `within`).
inline Json reader_has(Child& sender, const Json& id, std::string_view word,
                       std::chrono::seconds within = std::chrono::seconds(60)) {
  Json row;
  const auto by = std::chrono::steady_clock::now() + within;
  for (;;) {
    const Json readers = value_of(sender.invoke("readers", {{"cofferId", id}}));
    row = readers.is_array() && !readers.empty() ? readers[0] : Json::object();
    if (row.value("has", "") == word) return row;
    if (std::chrono::steady_clock::now() >= by) {
      // A look with no time to wait is not a wait in vain.
      if (within.count() > 0) {
        tell_where_programs_stand("a reader that has " + std::string(word) + " (the last row: " + row.dump() + ")");
      }
      return row;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Lines the sqlite3 command prints for `sql` on a data folder's database,
// opened read-only while its program runs.
inline std::vector<std::string> query(const std::filesystem::path& data_dir, const std::string& sql) {
  const std::string command =
      "sqlite3 -readonly -noheader 'file:" + (data_dir / "state.sqlite").string() + "?mode=ro' \"" + sql + "\"";
  std::vector<std::string> lines;
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return lines;
  char line[4096];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    lines.push_back(std::move(l));
  }
  EXPECT_EQ(::pclose(out), 0) << command;
  return lines;
}

inline bool lock_free(const std::filesystem::path& path) {
  auto lock = lumbrel_core::locks::try_lock_file(path);
  return lock && lock->has_value();
}

inline lumbrel_core::base::CofferId coffer_id_of(const Json& hex) {
  auto id = lumbrel_core::base::CofferId::from_hex(hex.get<std::string>());
  EXPECT_TRUE(id) << hex.dump();
  return *id;
}

inline std::map<std::string, std::string> sharing_words(Child& program) {
  std::map<std::string, std::string> words;
  const Json list = value_of(program.invoke("coffers"));
  for (const Json& c : list) words[c["id"]] = c["sharing"];
  return words;
}

}  // namespace lumbrel_app::testing
