// The waiting helpers are templates; this unit checks that the header stands alone.
#include "quay-blobs/store/fs/util/wait.hpp"
