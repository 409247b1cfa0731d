/*
 * Moves the device's secrets from one key store to another and later deletes the old copies.
 * list_device_secrets works out from the database which names exist, split into those a move
 * cannot do without and those taken along if found. move_device_keys copies and verifies them,
 * then records the switch. drop_old_key_copies is the later step: it acts only while the database
 * says old keys are left, and clears that record once they are deleted.
 */
#include "lumbrel-core/keys/key_move.hpp"

#include <algorithm>

namespace lumbrel_core::keys {

namespace {

// with_node_key is false for a coffer that uses the device's node key. Listing an own node key for
// it as required would stop the move with Missing.
void add_coffer_keys(std::vector<SecretName>& out, const CofferId& id, bool with_node_key) {
  out.push_back(SecretName::signing_key(id));
  out.push_back(SecretName::coffer_key(id));
  if (with_node_key) out.push_back(SecretName::coffer_node_key(id));
}

bool same_bytes(const SecretBuffer& a, const SecretBuffer& b) { return a == b; }

}  // namespace

// The first query that fails ends the listing, since a partial list would leave keys behind
// unnoticed.
std::expected<DeviceSecrets, KeyMoveError> list_device_secrets(store::StateStore& state) {
  DeviceSecrets out;

  auto device = state.get_device();
  if (!device) return std::unexpected(KeyMoveError(std::move(device.error())));
  if (device->has_value() && (*device)->node_id) out.required.push_back(SecretName::node_key());

  auto owned = state.list_owned_coffers();
  if (!owned) return std::unexpected(KeyMoveError(std::move(owned.error())));
  for (const auto& c : *owned) add_coffer_keys(out.required, c.coffer_id, c.node_id.has_value());

  auto removing = state.list_removing_owned_coffers();
  if (!removing) return std::unexpected(KeyMoveError(std::move(removing.error())));
  // The node key is listed here without asking whether the coffer has one. That is fine for an
  // optional name, because copying skips it when the old store lacks it.
  for (const auto& c : *removing) add_coffer_keys(out.optional, c.coffer_id, true);

  auto retired = state.list_retired_coffers();
  if (!retired) return std::unexpected(KeyMoveError(std::move(retired.error())));
  for (const auto& r : *retired) add_coffer_keys(out.optional, r.coffer_id, true);

  auto joined = state.list_joined_coffers();
  if (!joined) return std::unexpected(KeyMoveError(std::move(joined.error())));
  for (const auto& j : *joined) {
    // The window's received coffers cannot be opened again without their link;
    // the command-line program's can be given it again.
    if (j.kind == store::CofferKind::App) {
      out.required.push_back(SecretName::ticket(j.coffer_id));
    } else {
      out.optional.push_back(SecretName::ticket(j.coffer_id));
    }
    out.optional.push_back(SecretName::reader_key(j.coffer_id));
  }

  auto waiting = state.list_waiting_links();
  if (!waiting) return std::unexpected(KeyMoveError(std::move(waiting.error())));
  for (const auto& w : *waiting) out.required.push_back(SecretName::ticket(w.coffer_id));

  auto forgetting = state.list_forgetting_joined_coffers();
  if (!forgetting) return std::unexpected(KeyMoveError(std::move(forgetting.error())));
  for (const auto& j : *forgetting) {
    const SecretName ticket = SecretName::ticket(j.coffer_id);
    // A ticket found in optional had its reader key added in the same step, so both can be
    // skipped. Without this check they would be listed twice.
    if (std::find(out.optional.begin(), out.optional.end(), ticket) != out.optional.end()) continue;
    out.optional.push_back(ticket);
    out.optional.push_back(SecretName::reader_key(j.coffer_id));
  }
  return out;
}

// Returns how many secrets were written, not how many were listed: of 5 present in the old store,
// with 2 already equal in the new one, it writes and returns 3. If a write fails midway the
// earlier copies stay, and a repeated run finds them equal and skips them.
std::expected<std::size_t, KeyMoveError> copy_device_keys(const KeyStore& old_store, const KeyStore& new_store,
                                                          const DeviceSecrets& secrets) {
  struct ToWrite {
    SecretName name;
    SecretBuffer value;
  };
  std::vector<ToWrite> to_write;

  // Examine everything first: nothing is written while any secret is missing
  // or differs.
  const auto examine = [&](const SecretName& name, bool required) -> std::expected<void, KeyMoveError> {
    auto old_value = old_store.get(name);
    if (!old_value) return std::unexpected(KeyMoveError(std::move(old_value.error())));
    // A required secret must be in the old store even when the new one already holds it. The new
    // store is not looked at in this case.
    if (!old_value->has_value()) {
      if (required) return std::unexpected(KeyMoveError::Missing{name.entry_name()});
      return {};
    }
    auto new_value = new_store.get(name);
    if (!new_value) return std::unexpected(KeyMoveError(std::move(new_value.error())));
    if (!new_value->has_value()) {
      to_write.push_back({name, std::move(**old_value)});
    } else if (!same_bytes(**new_value, **old_value)) {
      // Two different values under one name are refused rather than overwritten, as nothing here
      // can tell which is right.
      return std::unexpected(KeyMoveError::Differs{name.entry_name()});
    }
    return {};
  };
  for (const SecretName& name : secrets.required) {
    if (auto ok = examine(name, true); !ok) return std::unexpected(std::move(ok.error()));
  }
  for (const SecretName& name : secrets.optional) {
    if (auto ok = examine(name, false); !ok) return std::unexpected(std::move(ok.error()));
  }

  for (const ToWrite& w : to_write) {
    if (auto set = new_store.set(w.name, w.value.bytes()); !set) return std::unexpected(KeyMoveError(std::move(set.error())));
    // A successful set is not taken as proof. The value is read back and compared, because the
    // database is switched over on the strength of this copy.
    auto back = new_store.get(w.name);
    if (!back) return std::unexpected(KeyMoveError(std::move(back.error())));
    if (!back->has_value() || !same_bytes(**back, w.value)) {
      return std::unexpected(KeyMoveError::NotKept{w.name.entry_name()});
    }
  }
  return to_write.size();
}

std::expected<std::size_t, KeyMoveError> move_device_keys(store::StateStore& state, const KeyStore& old_store,
                                                          const KeyStore& new_store) {
  auto secrets = list_device_secrets(state);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  auto written = copy_device_keys(old_store, new_store, *secrets);
  if (!written) return written;
  // Recorded only after all copies are verified, and also when 0 had to be written. If this fails,
  // the old store is still whole, since moving deletes nothing.
  if (auto recorded = state.use_protected_keychain(true); !recorded) {
    return std::unexpected(KeyMoveError(std::move(recorded.error())));
  }
  return written;
}

std::expected<void, KeyMoveError> drop_old_key_copies(store::StateStore& state, const KeyStore& old_store,
                                                      const KeyStore& new_store) {
  auto left = state.get_old_keys_left();
  if (!left) return std::unexpected(KeyMoveError(std::move(left.error())));
  if (!*left) return {};

  auto secrets = list_device_secrets(state);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  // All required names are looked up before the first deletion, so a refusal leaves the old store
  // untouched. Checking and deleting in one loop could stop with half of the old copies gone.
  for (const SecretName& name : secrets->required) {
    auto there = new_store.get(name);
    if (!there) return std::unexpected(KeyMoveError(std::move(there.error())));
    if (!there->has_value()) return std::unexpected(KeyMoveError::Missing{name.entry_name()});
  }
  for (const auto* list : {&secrets->required, &secrets->optional}) {
    for (const SecretName& name : *list) {
      // Optional names may have no entry at all. CredentialKeyStore reports success for those, and
      // also for names already deleted by an earlier run that stopped partway.
      if (auto gone = old_store.delete_(name); !gone) return std::unexpected(KeyMoveError(std::move(gone.error())));
    }
  }
  // Comes last, so a failed deletion leaves the record as it was and the next call goes through
  // the whole list again.
  if (auto recorded = state.use_protected_keychain(false); !recorded) {
    return std::unexpected(KeyMoveError(std::move(recorded.error())));
  }
  return {};
}

}  // namespace lumbrel_core::keys
