// The contents of a received coffer, one folder at a time: the rows of the
// manifest its receiver last read with each row's tick, size and presence,
// the rows that only the left-out choice gives, and the left-out things whose
// received files still stay. Reads only.
//
// `received_contents_step` blocks on the database: run it on the pool for
// blocking work.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/error/app_error.hpp"
#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/manifest/types/manifest_types.hpp"
#include "lumbrel-core/store/state_store.hpp"
#include "platform/shell/shell.hpp"

namespace lumbrel_app::receiving::choice {

// {"entries":[...],"known","left_out":[...],"staying":[...]}; `manifest` is
// the one its receiver last read, none when not known.
std::expected<platform::shell::Json, error::AppError> received_contents_step(
    lumbrel_core::store::StateStore& store, const lumbrel_core::base::CofferId& coffer_id,
    const std::optional<std::string>& folder, std::shared_ptr<const lumbrel_core::manifest::Manifest> manifest);

}  // namespace lumbrel_app::receiving::choice
