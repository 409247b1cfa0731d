#include "lumbrel-core/download/saved_paths/saved_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>

#include "lumbrel-core/download/saved_names/saved_names.hpp"
#include "lumbrel-core/download/saved_paths/taken/taken.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "platform/log/testing/capture.hpp"

namespace lumbrel_core::download::saved_paths {
namespace {

namespace fs = std::filesystem;
using Recorded = std::vector<std::pair<std::string, std::string>>;

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A receiving folder and the place test a plan would hand over, with the
// places that already hold their entry's content named by the test.
class Places : public ::testing::Test {
 protected:
  void folder(const std::string& rel) { fs::create_directories(dir_ / rel); }
  void file(const std::string& rel) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << "x";
  }
  void link(const std::string& rel) { fs::create_directory_symlink(dir_.path(), dir_ / rel); }

  SavedPlaces choose(std::vector<std::string> paths, const Recorded& recorded = {},
                     const std::unordered_set<std::size_t>& left_out = {}) {
    paths_ = std::move(paths);
    const folder::disk::FolderDisk disk(dir_.path());
    const PlaceProbe probe{disk, [&](std::string_view saved, bool is_file, std::size_t entry) {
                             ++probes_;
                             if (virtual_folders_.contains(std::string(saved))) return PlaceAnswer::Folder;
                             const auto place = disk.place_of(saved);
                             if (!place) return PlaceAnswer::InTheWay;
                             struct stat st {};
                             if (::lstat(place->c_str(), &st) != 0) return PlaceAnswer::Usable;
                             if (S_ISDIR(st.st_mode)) return PlaceAnswer::Folder;
                             if (is_file && holding_.contains({std::string(saved), entry})) return PlaceAnswer::Usable;
                             return PlaceAnswer::InTheWay;
                           }};
    return choose_saved_places(paths_, recorded, left_out, probe);
  }
  // Each entry's saved path.
  std::vector<std::string> saved(const SavedPlaces& places) const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < paths_.size(); ++i) out.push_back(places.saved[i].value_or(paths_[i]));
    return out;
  }

  platform::fs::testing::TempDir dir_;
  std::set<std::pair<std::string, std::size_t>> holding_;
  std::set<std::string> virtual_folders_;  // answered as folders without a disk
  std::vector<std::string> paths_;
  std::size_t probes_ = 0;
};

using Lines = std::vector<SavedLine>;
using Texts = std::vector<std::string>;

TEST_F(Places, NamesAndCollisions) {
  const std::string long_txt = repeat("n", 251) + ".txt";
  const std::string cjk = "\xe6\x96\x87";  // 3 bytes, one UTF-16 unit
  const struct {
    const char* what;
    Texts paths;
    Texts saved;
    Lines renamings;
  } cases[] = {
      {"case twins", {"A.txt", "a.txt"}, {"A.txt", "a (2).txt"}, {{"a.txt", "a (2).txt", 1}}},
      {"folder case twins", {"Docs/x", "docs/y"}, {"Docs/x", "docs (2)/y"}, {{"docs", "docs (2)", 1}}},
      {"one saved folder for the whole folder",
       {"Docs/x", "docs/1", "docs/2", "docs/3"},
       {"Docs/x", "docs (2)/1", "docs (2)/2", "docs (2)/3"},
       {{"docs", "docs (2)", 3}}},
      {"the program's marks at the top only",
       {".lumbrel-partial", "x/.lumbrel-partial"},
       {"_.lumbrel-partial", "x/.lumbrel-partial"},
       {{".lumbrel-partial", "_.lumbrel-partial", 1}}},
      {"a name made savable", {"report:1.txt"}, {"report_1.txt"}, {{"report:1.txt", "report_1.txt", 1}}},
      {"own paths first",
       {"report:1.txt", "report_1.txt"},
       {"report_1 (2).txt", "report_1.txt"},
       {{"report:1.txt", "report_1 (2).txt", 1}}},
      {"a file where a folder goes", {"a", "a/b"}, {"a", "a (2)/b"}, {{"a", "a (2)", 1}}},
      {"a name of 255 units stays", {long_txt}, {long_txt}, {}},
      {"100 characters of 3 bytes are cut by bytes", {repeat(cjk, 100)}, {repeat(cjk, 82)},
       {{repeat(cjk, 100), repeat(cjk, 82), 1}}},
  };
  for (const auto& c : cases) {
    const SavedPlaces places = choose(c.paths);
    EXPECT_EQ(saved(places), c.saved) << c.what;
    EXPECT_EQ(places.renamings, c.renamings) << c.what;
    EXPECT_TRUE(places.chosen_again.empty() && places.no_place.empty()) << c.what;
  }
}

TEST_F(Places, WhatIsOnTheDisk) {
  const std::string cjk = "\xe6\x96\x87";
  folder("photo.jpg");
  folder(".profile");
  folder("a.tar.gz");
  folder(repeat("t", 251) + ".txt");
  folder(repeat(cjk, 83) + ".txt");
  file("kept.jpg");
  link("linked.jpg");
  file("a_b");
  file("c_d");
  file("docs");
  holding_.insert({"c_d", 1});
  EXPECT_EQ(saved(choose({"photo.jpg"})), Texts{"photo (2).jpg"});
  EXPECT_EQ(saved(choose({".profile"})), Texts{".profile (2)"});
  EXPECT_EQ(saved(choose({"a.tar.gz"})), Texts{"a.tar (2).gz"});
  // A file or a link at the own path does not move it: the plan decides.
  EXPECT_EQ(saved(choose({"kept.jpg", "linked.jpg"})), (Texts{"kept.jpg", "linked.jpg"}));
  // A new name must find its place usable.
  EXPECT_EQ(saved(choose({"a:b", "c:d"})), (Texts{"a_b (2)", "c_d"}));
  EXPECT_EQ(saved(choose({"docs/x"})), Texts{"docs (2)/x"});
  // 247 units of stem, " (2)" and ".txt": 255 again.
  const auto cut = saved(choose({repeat("t", 251) + ".txt"}));
  EXPECT_EQ(cut, Texts{repeat("t", 247) + " (2).txt"});
  // The suffix cut counts bytes too: 83 characters (249 bytes) become 82.
  EXPECT_EQ(saved(choose({repeat(cjk, 83) + ".txt"})), Texts{repeat(cjk, 82) + " (2).txt"});
}

TEST_F(Places, RecordedPlaces) {
  platform::log::testing::CaptureLog log("warn");
  file("moved");      // a recorded saved folder that became a file
  link("linkdir");    // ... or a link
  const SavedPlaces places = choose(
      {"a/x", "a/y", "b/z", "c:d", "k/f", "m/g", "q/r"},
      {{"a/x", "A (7)/x"},   // kept, and the folder a goes there for everything in it
       {"a/y", "a (9)/y"},   // the same received folder into another saved folder: chosen again
       {"b/z", "b_z"},       // components differ in number
       {"c:d", "c-d"},       // a recorded place is not judged by the rules again
       {"k/f", "moved/f"},
       {"m/g", "linkdir/g"},
       {"old/gone", "q/r"}});  // a file no longer in the version still holds its place
  EXPECT_EQ(saved(places), (Texts{"A (7)/x", "A (7)/y", "b/z", "c-d", "k/f", "m/g", "q (2)/r"}));
  EXPECT_EQ(places.chosen_again, (Texts{"a/y", "b/z", "m/g", "k/f"}));  // in saved-path order
  EXPECT_EQ(log.count("a recorded place does not match its path; chosen again"), 1u);
  EXPECT_EQ(log.count("a recorded place is no longer free here; chosen again"), 3u);
  EXPECT_EQ(places.renamings, (Lines{{"a", "A (7)", 2}, {"c:d", "c-d", 1}, {"q", "q (2)", 1}}));
}

// A damaged or carried-over row may hold a place no plan would choose: it
// is judged as a new place is, and chosen again when it fails.
TEST_F(Places, RecordedPlacesMeetTheRulesOfNewOnes) {
  platform::log::testing::CaptureLog log("warn");
  const SavedPlaces places = choose({"a/b", "c/d", "e", "f/g", "h/i"}, {{"a/b", ".lumbrel-partial/b"},
                                                                      {"c/d", "/d"},
                                                                      {"e", "CON"},
                                                                      {"f/g", "f/g:"},
                                                                      {"h/i", "H (2)/i"}});
  EXPECT_EQ(saved(places), (Texts{"a/b", "c/d", "e", "f/g", "H (2)/i"}));
  EXPECT_EQ(places.chosen_again, (Texts{"a/b", "c/d", "e", "f/g"}));  // in saved-path order
  EXPECT_EQ(log.count("a recorded place is no longer free here; chosen again"), 4u);
}

TEST_F(Places, LeftOutEntriesTakeNoNewPlace) {
  const SavedPlaces places = choose({"a:b", "x:y", "z"}, {{"x:y", "x-y"}}, {0, 1});
  EXPECT_EQ(saved(places), (Texts{"a:b", "x-y", "z"}));
  EXPECT_TRUE(places.renamings.empty());
}

TEST_F(Places, EveryCandidateInTheWay) {
  platform::log::testing::CaptureLog log("warn");
  virtual_folders_.insert("x");
  for (int n = 2; n <= 1000; ++n) virtual_folders_.insert("x (" + std::to_string(n) + ")");
  const SavedPlaces places = choose({"w", "x"});
  EXPECT_EQ(places.no_place, std::vector<std::size_t>{1});
  EXPECT_EQ(saved(places), (Texts{"w", "x"}));
  EXPECT_TRUE(places.renamings.empty());
  EXPECT_EQ(log.count("a file left out: every place for it is in the way"), 1u);
}

// Names that differ only in characters the Windows rules replace all want
// one savable name: each still costs about one look-up of its place, as a
// plain name does, however many came before it.
TEST_F(Places, NamesThatCollideCostAboutOneLookUpEach) {
  const std::string replaced = ":*?<>|\"\x01\x1f\x7f";  // 10 characters that become '_'
  auto names = [&](bool colliding, std::size_t groups) {
    std::vector<std::string> out;
    for (std::size_t g = 0; g < groups; ++g) {
      for (std::size_t k = 0; k < 1000; ++k) {
        std::string name = "n" + std::to_string(g) + "-";
        if (colliding) {
          for (std::size_t at = k, digit = 0; digit < 3; ++digit, at /= 10) name += replaced[at % 10];
        } else {
          name += std::to_string(1000 + k);
        }
        out.push_back(name + ".txt");
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto plan = [&](bool colliding, std::size_t groups) {
    probes_ = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const SavedPlaces places = choose(names(colliding, groups));
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(places.no_place.empty());
    std::set<std::string> distinct;
    for (std::size_t i = 0; i < paths_.size(); ++i) distinct.insert(places.saved[i].value_or(paths_[i]));
    EXPECT_EQ(distinct.size(), paths_.size());
    EXPECT_LE(probes_, 2 * paths_.size()) << (colliding ? "colliding" : "plain");
    return took;
  };
  const double plain = plan(false, 100);
  const double colliding = plan(true, 100);
  std::printf("plan of 100000 plain names: %.3f s\nplan of 100000 colliding names: %.3f s (%.2f x)\n", plain,
              colliding, colliding / plain);
}

TEST(PlaceOnDisk, JoinsEachComponent) {
  EXPECT_EQ(place_on_disk("/r", "a/b c/d.txt"), fs::path("/r/a/b c/d.txt"));
}

// Random names of every awkward kind: whatever is placed keeps its shape,
// passes the rules, fits the file system and is one place once lower-cased.
TEST_F(Places, RandomNamesAlwaysGetDistinctSavablePlaces) {
  const std::vector<std::string> pieces = {
      "a", "A", "b", "CON", "con.txt", "aux", "COM1", "LPT\xc2\xb9", ".lumbrel-partial", ".LUMBREL-x", "x.", "y ",
      "...", "a:b", "a_b", "c<d", "q?", "\x07", "tab\tx", "\xe2\x80\xae" "rtl", "\xc2\x85", "\xce\xa3", "\xcf\x83",
      "\xcf\x82", "\xc3\x9f", "SS", "ss", "\xe6\x96\x87", "\xf0\x9f\x98\x80", "\xe2\x80\x8d", ".", "a.tar.gz", "C:",
      "a\\b", repeat("L", 200), repeat("\xe6\x96\x87", 70), repeat("e", 130)};
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    std::set<std::string> unique;
    while (unique.size() < 300) {
      const std::size_t parts = 1 + rng() % 3;
      std::string path;
      for (std::size_t p = 0; p < parts; ++p) {
        std::string part;
        const std::size_t bits = 1 + rng() % 3;
        for (std::size_t b = 0; b < bits; ++b) part += pieces[rng() % pieces.size()];
        if (p > 0) path += '/';
        path += part;
      }
      unique.insert(path);
    }
    std::vector<std::string> paths(unique.begin(), unique.end());
    const SavedPlaces places = choose(paths);
    const std::set<std::size_t> gone(places.no_place.begin(), places.no_place.end());
    std::set<std::string> files;
    std::set<std::string> folders;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (gone.contains(i)) continue;
      const std::string s = places.saved[i].value_or(paths[i]);
      const auto own = std::count(paths[i].begin(), paths[i].end(), '/');
      ASSERT_EQ(std::count(s.begin(), s.end(), '/'), own) << s;
      std::size_t start = 0;
      for (;;) {
        const std::size_t slash = s.find('/', start);
        const std::string part = s.substr(start, slash == std::string::npos ? slash : slash - start);
        EXPECT_FALSE(saved_names::name_rule_problem(part, true)) << s;
        EXPECT_LE(part.size(), 255u) << s;
        if (slash == std::string::npos) break;
        folders.insert(taken::lower_cased(s.substr(0, slash)));
        start = slash + 1;
      }
      EXPECT_TRUE(files.insert(taken::lower_cased(s)).second) << s;
    }
    for (const auto& f : files) EXPECT_FALSE(folders.contains(f)) << f;
  }
}

}  // namespace
}  // namespace lumbrel_core::download::saved_paths
