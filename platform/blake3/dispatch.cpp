// Chooses the widest kernel the CPU runs, once, and lets tests force another.
#include <atomic>
#include <cassert>
#include <string_view>

#include "platform/blake3/blake3.hpp"
#include "platform/blake3/kernels.hpp"

namespace platform::blake3 {
namespace {

using detail::KernelTable;

constexpr KernelTable portable_table{detail::compress_in_place_portable,
                                     detail::compress_xof_portable,
                                     detail::hash_many_portable, 1};
#if defined(__x86_64__) || defined(__i386__)
// The SIMD tables differ from the portable one only in hash_many and the degree; single blocks are
// still compressed by the portable code.
constexpr KernelTable sse41_table{detail::compress_in_place_portable,
                                  detail::compress_xof_portable, detail::hash_many_sse41, 4};
constexpr KernelTable avx2_table{detail::compress_in_place_portable,
                                 detail::compress_xof_portable, detail::hash_many_avx2, 8};
constexpr KernelTable avx512_table{detail::compress_in_place_portable,
                                   detail::compress_xof_portable, detail::hash_many_avx512, 16};
#endif

bool cpu_has(Kernel kernel) {
#if defined(__x86_64__) || defined(__i386__)
  // Fills the data that __builtin_cpu_supports reads. This matters when a static initialiser gets
  // here early, and repeating it does no harm.
  __builtin_cpu_init();
  switch (kernel) {
    case Kernel::portable:
      return true;
    case Kernel::sse41:
      return __builtin_cpu_supports("sse4.1");
    case Kernel::avx2:
      // SSE4.1 is required too, because hash_many_avx2 hands its leftover inputs to
      // hash_many_sse41.
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("sse4.1");
    case Kernel::avx512:
      // The leftovers pass from AVX-512 through AVX2 to SSE4.1, so the CPU needs the whole chain.
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("avx2") && __builtin_cpu_supports("sse4.1");
  }
  return false;
#else
  return kernel == Kernel::portable;
#endif
}

const KernelTable* table_of(Kernel kernel) {
  switch (kernel) {
#if defined(__x86_64__) || defined(__i386__)
    case Kernel::sse41:
      return &sse41_table;
    case Kernel::avx2:
      return &avx2_table;
    case Kernel::avx512:
      return &avx512_table;
#endif
    default:
      return &portable_table;
  }
}

// Both start empty (constant-initialized, so usable from any static
// initializer) and are filled on first use.
std::atomic<int> active{-1};
std::atomic<const KernelTable*> active_table{nullptr};

// Only the thread that changes `active` from -1 stores a table here. A thread that loses the
// exchange returns without one, which is why kernel() waits afterwards.
void choose_best() {
  // The list runs from narrowest to widest and holds at least the portable kernel, so back()
  // exists and is the widest.
  const Kernel best = available_kernels().back();
  int expected = -1;
  if (active.compare_exchange_strong(expected, static_cast<int>(best))) {
    active_table.store(table_of(best));
  }
}

}  // namespace

const detail::KernelTable& detail::kernel() {
  const KernelTable* table = active_table.load(std::memory_order_acquire);
  if (table == nullptr) {
    choose_best();
    // Another thread may have won the choice and not yet published its table.
    while ((table = active_table.load(std::memory_order_acquire)) == nullptr) {
    }
  }
  return *table;
}

std::string_view kernel_name(Kernel kernel) {
  switch (kernel) {
    case Kernel::portable:
      return "portable";
    case Kernel::sse41:
      return "sse41";
    case Kernel::avx2:
      return "avx2";
    case Kernel::avx512:
      return "avx512";
  }
  return "unknown";
}

// Keep the order of this list: choose_best() takes its last element.
std::vector<Kernel> available_kernels() {
  std::vector<Kernel> out;
  for (Kernel k : {Kernel::portable, Kernel::sse41, Kernel::avx2, Kernel::avx512})
    if (cpu_has(k)) out.push_back(k);
  return out;
}

Kernel active_kernel() {
  // A negative value means that nothing has been chosen or forced yet.
  if (active.load() < 0) choose_best();
  return static_cast<Kernel>(active.load());
}

// Changes the kernel for all threads of the process. The caller must pass a kernel the CPU
// supports, such as one from available_kernels(); the assert is not compiled in under NDEBUG.
void force_kernel(Kernel kernel) {
  assert(cpu_has(kernel) && "the CPU cannot run this kernel");
  active.store(static_cast<int>(kernel));
  active_table.store(table_of(kernel), std::memory_order_release);
}

}  // namespace platform::blake3
