// The entity manager is a template; this unit checks that its header stands alone.
#include "quay-blobs/store/fs/util/entity_manager/entity_manager.hpp"
