/*
 * Formats tree node and chunk numbers in decimal inside a type-like name, as in TreeNode(7).
 */
#include "quay-blobs/error/get_error.hpp"

namespace quay_blobs::error {

std::string tree_node_debug(std::uint64_t node) { return "TreeNode(" + std::to_string(node) + ")"; }
std::string chunk_num_debug(std::uint64_t num) { return "ChunkNum(" + std::to_string(num) + ")"; }

}  // namespace quay_blobs::error
