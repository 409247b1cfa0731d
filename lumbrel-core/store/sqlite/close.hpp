// The state database at the program's end.
#pragma once

#include "lumbrel-core/store/state_store.hpp"

namespace lumbrel_core::store::sqlite {

// Closes a database that `open_state_database` opened, for good: its last
// changes are written back into its file and the write-ahead log goes. A
// call of the store after it waits until the process ends. Just before the
// process ends, on any thread.
void close_at_exit(StateStore& store);

}  // namespace lumbrel_core::store::sqlite
