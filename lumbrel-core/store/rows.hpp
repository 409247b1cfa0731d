// The records that the state store takes and gives: one struct per kind of
// row, with the enumerations stored as fixed texts. Plain values.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/store/manifest_record.hpp"

namespace lumbrel_core::store {

using NodeId = Bytes32;
using ReaderId = Bytes32;

// Which program lists a coffer.
enum class CofferKind { App, Cli };
std::string_view coffer_kind_text(CofferKind kind);  // "app", "cli"

// ---- device and settings

struct SecretBackend {
  enum class Kind { SecretService, Keychain, ProtectedKeychain, CredentialManager, KeyFile };
  Kind kind = Kind::SecretService;
  // Set exactly for KeyFile.
  std::filesystem::path key_file_path;

  static SecretBackend key_file(std::filesystem::path p) { return {Kind::KeyFile, std::move(p)}; }
  friend bool operator==(const SecretBackend&, const SecretBackend&) = default;
};
// "secret-service", "keychain", "protected-keychain", "credential-manager", "key-file".
std::string_view secret_backend_text(SecretBackend::Kind kind);

struct Device {
  std::optional<NodeId> node_id;
  SecretBackend secret_backend;
  std::uint64_t created_at_ms = 0;
  friend bool operator==(const Device&, const Device&) = default;
};
using DeviceRecord = Device;

struct Settings {
  bool start_at_login = true;
  bool start_at_login_told = false;
  bool still_open_told = false;
  // The relay servers' URLs the user gave, in their order (none: no relay is set), and
  // whether relays are off (the local network only).
  std::vector<std::string> relays;
  bool relays_off = false;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// ---- owned coffers and their files

struct OwnedCoffer {
  CofferId coffer_id;
  std::string name;
  std::filesystem::path root_path;
  std::uint8_t cipher = 0;
  std::uint64_t last_signed_seq = 0;
  std::optional<SignedManifestRecord> latest_record;
  std::uint64_t created_at_ms = 0;
  std::optional<char> drive_letter;
  bool latest_partial = false;
  std::optional<NodeId> node_id;
  CofferKind kind = CofferKind::Cli;
  std::optional<std::filesystem::path> image_path;
  bool sharing_wanted = true;
  bool has_own_folder = true;
  friend bool operator==(const OwnedCoffer&, const OwnedCoffer&) = default;
};

struct RetiredCoffer {
  CofferId coffer_id;
  CofferId replaced_by;
  friend bool operator==(const RetiredCoffer&, const RetiredCoffer&) = default;
};

struct OwnedFile {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::uint64_t ctime_ns = 0;  // 0 in rows recorded before the change time was kept
  Hash blob_hash{};
  std::optional<Hash> plaintext_hash;
  std::uint64_t inode = 0;  // 0 with a ctime of 0
  friend bool operator==(const OwnedFile&, const OwnedFile&) = default;
};
using OwnedFileRow = OwnedFile;

struct LinkedEntry {
  std::string name;
  std::filesystem::path path;
  bool is_dir = false;
  std::optional<std::int64_t> disk;
  std::uint64_t added_at_ms = 0;
  bool at_top = false;
  friend bool operator==(const LinkedEntry&, const LinkedEntry&) = default;
};

// ---- space claims and waiting links

enum class ClaimKind { Cache, Download, Scratch };
std::string_view claim_kind_text(ClaimKind kind);  // "cache", "download", "scratch"

struct SpaceClaim {
  CofferId coffer_id;
  ClaimKind kind = ClaimKind::Download;
  std::string disk;
  std::uint64_t bytes = 0;
  friend bool operator==(const SpaceClaim&, const SpaceClaim&) = default;
};

struct WaitingLink {
  CofferId coffer_id;
  std::uint64_t added_at_ms = 0;
  friend bool operator==(const WaitingLink&, const WaitingLink&) = default;
};

// ---- joined coffers, their files and left-out names

struct CompletedVersion {
  std::uint64_t seq = 0;
  Hash manifest_hash{};
  friend bool operator==(const CompletedVersion&, const CompletedVersion&) = default;
};

struct JoinedCoffer {
  CofferId coffer_id;
  std::filesystem::path output_dir;
  std::optional<CompletedVersion> completed;
  std::uint64_t joined_at_ms = 0;
  CofferKind kind = CofferKind::Cli;
  std::optional<std::string> name;
  bool paused = false;
  friend bool operator==(const JoinedCoffer&, const JoinedCoffer&) = default;
};

// One change of a joined coffer's row.
struct JoinedChange {
  struct Name { std::string name; };
  struct Kind { CofferKind kind; };
  struct Paused { bool paused; };
  struct Forget {};
  struct OutputDir { std::filesystem::path path; };
  std::variant<Name, Kind, Paused, Forget, OutputDir> change;
};

struct DownloadedFile {
  std::string path;
  std::string saved_as;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::uint64_t ctime_ns = 0;  // 0 in rows recorded before the inode change time was kept
  Hash blob_hash{};
  std::uint64_t inode = 0;  // 0 with a ctime of 0
  friend bool operator==(const DownloadedFile&, const DownloadedFile&) = default;
};

// A file of a batch about to be fetched and moved into place, recorded
// before any of it is: after a crash the next round looks whether its place
// holds `blob_hash` (at `size` and the entry's time) and settles it.
struct PlacingFile {
  std::string path;
  std::string saved_as;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;  // the entry's time, as the landing sets it
  Hash blob_hash{};
  friend bool operator==(const PlacingFile&, const PlacingFile&) = default;
};

// ---- record floors and readers' reports

struct RecordFloor {
  std::uint64_t highest_seq = 0;
  Hash manifest_hash{};
  friend bool operator==(const RecordFloor&, const RecordFloor&) = default;
};

enum class WaitReason { SenderAway, NoRoom, FolderMissing, Other };
std::string_view wait_reason_text(WaitReason r);  // "sender_away", "no_room", "folder_missing", "other"

enum class ComputerKind { Macos, Windows, Linux, Other };
std::string_view computer_kind_text(ComputerKind k);  // "macos", "windows", "linux", "other"

struct ReportState {
  struct Downloading { std::uint8_t percent; friend bool operator==(const Downloading&, const Downloading&) = default; };
  struct UpToDate { friend bool operator==(const UpToDate&, const UpToDate&) = default; };
  struct Waiting { WaitReason reason; friend bool operator==(const Waiting&, const Waiting&) = default; };
  struct Paused { friend bool operator==(const Paused&, const Paused&) = default; };
  struct Forgotten { friend bool operator==(const Forgotten&, const Forgotten&) = default; };
  std::variant<Downloading, UpToDate, Waiting, Paused, Forgotten> value;
  friend bool operator==(const ReportState&, const ReportState&) = default;
};
// "downloading", "up_to_date", "waiting", "paused", "forgotten".
std::string_view report_state_text(const ReportState& s);

// A reader's report as opened by the report protocol.
struct ReaderReport {
  std::optional<std::string> name;
  std::uint64_t counter = 0;
  std::uint64_t seq = 0;
  ReportState state;
  bool everything = false;
  ComputerKind kind = ComputerKind::Other;
};

struct StoredReaderReport {
  ReaderId reader_id{};
  std::uint64_t counter = 0;
  std::uint64_t seq = 0;
  ReportState state;
  bool everything = false;
  ComputerKind kind = ComputerKind::Other;
  std::optional<std::string> name;
  std::uint64_t first_ms = 0;
  std::uint64_t received_ms = 0;
  friend bool operator==(const StoredReaderReport&, const StoredReaderReport&) = default;
};

// `Throttled`: a new reader refused by its `ReaderAdmission::may_add`.
enum class ReportOutcome { Kept, Stale, Full, Ignored, Throttled };

// What the owner knows of a report's sender beyond the report itself. Any
// holder of a link can sign reports with fresh keys; a real receiver also
// reads the coffer.
struct ReaderAdmission {
  // The report came from a peer that read the coffer's record, and that peer
  // speaks for this reader alone.
  bool fetched = false;
  // Asked once for a reader that has no row yet, just before it takes one;
  // false refuses it. It runs under the store's lock and must not call the
  // store. Empty: every new reader may take a row.
  std::function<bool()> may_add;
};

// Reports received longer ago are dropped (90 days).
inline constexpr std::uint64_t report_keep_ms = 7'776'000'000ULL;
// A coffer keeps at most this many readers.
inline constexpr std::size_t max_readers = 200;
// A shown reader silent this long may give way to a new one (30 days).
inline constexpr std::uint64_t reader_stale_ms = 2'592'000'000ULL;

}  // namespace lumbrel_core::store
