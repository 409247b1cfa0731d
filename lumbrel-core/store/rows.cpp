/*
 * Gives the fixed text for each enumeration value and for the state a report is in. Each switch
 * lists its enumerators without a default and lets the last one break to the final return, so a
 * value outside the enumeration gets that last text too. The views point at string literals and
 * stay valid for the whole run.
 */
#include "lumbrel-core/store/rows.hpp"

namespace lumbrel_core::store {

std::string_view coffer_kind_text(CofferKind kind) { return kind == CofferKind::App ? "app" : "cli"; }

// `backend_from_text` in device.cpp reads these texts back, so a text changed here alone turns
// stored device rows into corrupt ones.
std::string_view secret_backend_text(SecretBackend::Kind kind) {
  switch (kind) {
    case SecretBackend::Kind::SecretService:
      return "secret-service";
    case SecretBackend::Kind::Keychain:
      return "keychain";
    case SecretBackend::Kind::ProtectedKeychain:
      return "protected-keychain";
    case SecretBackend::Kind::CredentialManager:
      return "credential-manager";
    case SecretBackend::Kind::KeyFile:
      break;
  }
  return "key-file";
}

std::string_view claim_kind_text(ClaimKind kind) {
  switch (kind) {
    case ClaimKind::Cache:
      return "cache";
    case ClaimKind::Download:
      return "download";
    case ClaimKind::Scratch:
      break;
  }
  return "scratch";
}

std::string_view wait_reason_text(WaitReason r) {
  switch (r) {
    case WaitReason::SenderAway:
      return "sender_away";
    case WaitReason::NoRoom:
      return "no_room";
    case WaitReason::FolderMissing:
      return "folder_missing";
    case WaitReason::Other:
      break;
  }
  return "other";
}

std::string_view computer_kind_text(ComputerKind k) {
  switch (k) {
    case ComputerKind::Macos:
      return "macos";
    case ComputerKind::Windows:
      return "windows";
    case ComputerKind::Linux:
      return "linux";
    case ComputerKind::Other:
      break;
  }
  return "other";
}

std::string_view report_state_text(const ReportState& s) {
  static constexpr std::string_view texts[] = {"downloading", "up_to_date", "waiting", "paused", "forgotten"};
  // The variant's index picks the text, so `texts` must keep the order of the alternatives:
  // `Waiting` is the third, index 2, and gives "waiting".
  return texts[s.value.index()];
}

}  // namespace lumbrel_core::store
