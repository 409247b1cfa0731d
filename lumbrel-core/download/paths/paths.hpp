// Small path and name rules of the receiving side that other parts of the
// core compare against: where a folder really is, how a coffer without a
// name is shown, and the name of a fetch batch's folder.
//
// Pure or read-only; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "lumbrel-core/base/coffer_id.hpp"

namespace lumbrel_core::download::paths {

// The path made absolute, "." and ".." folded, its longest existing
// ancestor made canonical (links resolved) and the missing rest appended
// unchanged, so that folders can be compared whether they exist yet or not.
// A failure to resolve the existing part leaves it as folded.
std::filesystem::path canonicalize_allowing_missing(const std::filesystem::path& path);

// Whether every component of `outer` begins `inner` (`inner` is `outer` or
// lies below it), compared component by component as given.
bool lies_in_or_is(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The name when present and not empty, else "Coffer " and the first 8
// digits of the id.
std::string coffer_display_name(const std::optional<std::string>& name, const CofferId& coffer_id);

// "b" + the batch's index + "-" + the first 8 bytes of the first entry's
// hash as 16 lowercase hexadecimal digits.
std::string batch_dir_name(std::size_t batch_index, const std::array<std::uint8_t, 32>& first_hash);

}  // namespace lumbrel_core::download::paths
