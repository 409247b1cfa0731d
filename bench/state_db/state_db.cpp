// Measures the state store where it is busiest: a download round recording
// its files in 256-row calls, and single-row operations one call each.
// Prints "name: value" lines.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lumbrel-core/store/sqlite/open.hpp"

using namespace lumbrel_core;
using namespace lumbrel_core::store;

namespace {

// Opens a state database in a new temporary folder, adds one joined coffer, and times three loops
// against it: batched writes, single writes, single lookups. The loops share one timer variable,
// restarted before each, and the path building inside them is timed too. A failed store call ends
// the program with status 1.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

CofferId some_key() {
  // The Ed25519 base point: a valid key without a crypto library here.
  CofferId::Bytes b{};
  b[0] = 0x58;
  for (std::size_t i = 1; i < b.size(); ++i) b[i] = 0x66;
  return CofferId(b);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t files = argc > 1 ? std::stoul(argv[1]) : 100'000;
  const std::size_t singles = argc > 2 ? std::stoul(argv[2]) : 10'000;
  std::string templ = (std::filesystem::temp_directory_path() / "lumbrel-bench-XXXXXX").string();
  // `mkdtemp` replaces the X characters in place, so it needs the string's own writable buffer.
  const std::filesystem::path dir = mkdtemp(templ.data());
  auto opened = sqlite::open_state_database(dir);
  if (!opened) {
    std::fprintf(stderr, "cannot open: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto& store = **opened;
  const CofferId id = some_key();
  JoinedCoffer j;
  j.coffer_id = id;
  j.output_dir = "/tmp/received";
  j.joined_at_ms = 1;
  if (!store.insert_joined_coffer(j) || !store.raise_record_floor({id, 1, {}})) return 1;

  std::vector<DownloadedFile> batch;
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < files; ++i) {
    // A round lands files in manifest order, which is path order.
    char path_buf[64];
    std::snprintf(path_buf, sizeof path_buf, "folder%03zu/file-%07zu.bin", i / 1000, i);
    const std::string path = path_buf;
    batch.push_back({path, path, i, i * 1000, i * 1000, {}});
    // The second test sends the last, partial batch: 100,000 files make 390 full calls and one of
    // 160 rows.
    if (batch.size() == 256 || i + 1 == files) {
      if (!store.record_downloaded_file(id, batch)) return 1;
      batch.clear();
    }
  }
  const double batched = static_cast<double>(files) / seconds_since(t0);

  t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < singles; ++i) {
    // The `single/` prefix keeps these paths apart from the batched ones.
    std::string path = "single/file-" + std::to_string(i);
    if (!store.record_downloaded_file_again(id, {path, path, i, 1, 1, {}})) return 1;
  }
  const double single_writes = static_cast<double>(singles) / seconds_since(t0);

  t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < singles; ++i) {
    char folder[32];
    // Adding 1 keeps the divisor above zero when there are fewer than 1,000 files: 500 files give
    // 1, so each lookup asks for folder000.
    std::snprintf(folder, sizeof folder, "folder%03zu", i % (files / 1000 + 1));
    if (!store.has_downloaded_path(id, folder)) return 1;
  }
  const double single_reads = static_cast<double>(singles) / seconds_since(t0);

  std::printf("record_downloaded_file_256_rows_per_second: %.0f\n", batched);
  std::printf("single_row_write_ops_per_second: %.0f\n", single_writes);
  std::printf("single_row_read_ops_per_second: %.0f\n", single_reads);
  std::printf("batched_over_single_write_ratio: %.1f\n", batched / single_writes);
  // Drops the store before its folder is removed; `store` refers into it and must not be used
  // after this.
  opened->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
