#include "lumbrel-core/download/files/testing/call_counts.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>

namespace {

std::atomic<bool> counting{false};
std::atomic<int> mkdirs{0};
std::atomic<int> fstatats{0};
std::atomic<int> lstats{0};

template <typename Fn>
Fn next_of(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int mkdirat(int dirfd, const char* path, mode_t mode) {
  static const auto next = next_of<int (*)(int, const char*, mode_t)>("mkdirat");
  if (counting) ++mkdirs;
  return next(dirfd, path, mode);
}

extern "C" int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  static const auto next = next_of<int (*)(int, const char*, struct stat*, int)>("fstatat");
  if (counting) ++fstatats;
  return next(dirfd, path, st, flags);
}

extern "C" int lstat(const char* path, struct stat* st) {
  static const auto next = next_of<int (*)(const char*, struct stat*)>("lstat");
  if (counting) ++lstats;
  return next(path, st);
}

namespace lumbrel_core::download::files::testing {

CountingCalls::CountingCalls() {
  mkdirs = 0;
  fstatats = 0;
  lstats = 0;
  counting = true;
}

CountingCalls::~CountingCalls() { counting = false; }

CallCounts CountingCalls::counts() const { return CallCounts{mkdirs.load(), fstatats.load(), lstats.load()}; }

}  // namespace lumbrel_core::download::files::testing
