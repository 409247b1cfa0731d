/*
 * Renders store requests as single-line text and decides which tags a request covers.
 * request_debug visits the request variant with one handler per record type, so a new alternative
 * does not compile until it gets a handler. Records without fields print as their bare name; the
 * others list their fields through DebugBuilder, using the small text helpers for ranges, hashes,
 * flags and optional tags. The tag predicates build on each other: list_tags_selects first picks a
 * format flag and then applies tag_in_bounds. Nothing here keeps state between calls.
 */
#include "quay-blobs/protocol/request.hpp"

#include "platform/error/error.hpp"
#include "platform/error/overloaded.hpp"

namespace quay_blobs::protocol {

using platform::error::DebugBuilder;
using platform::error::debug_path;
using platform::error::overloaded;

// Any value other than Copy prints as TryReference, so a third mode would need its own case here.
std::string import_mode_debug(ImportMode m) { return m == ImportMode::Copy ? "Copy" : "TryReference"; }

// The boundaries are a flat list in which even positions open a range and odd positions close it.
// {0, 4, 7} becomes "RangeSet{0..4, 7..}" and an empty list "RangeSet{}".
std::string range_set_debug(std::span<const std::uint64_t> b) {
  std::string out = "RangeSet{";
  for (std::size_t i = 0; i < b.size(); i += 2) {
    if (i != 0) out += ", ";
    out += std::to_string(b[i]);
    out += "..";
    // Only the last range can lack a closing boundary, which happens when the count is odd; it is
    // then printed open-ended.
    if (i + 1 < b.size()) out += std::to_string(b[i + 1]);
  }
  out += '}';
  return out;
}

// The Some and None wrapping keeps an absent bound apart from a bound that is a tag with an empty
// name.
std::string optional_tag_debug(const std::optional<Tag>& tag) {
  return tag ? "Some(" + tag->debug() + ")" : std::string("None");
}

namespace {

// std::to_string would print a bool as 1 or 0.
std::string bool_text(bool b) { return b ? "true" : "false"; }

// Every hash is printed, in list order and with duplicates kept, so the text grows with the list.
std::string hash_list_debug(const std::vector<Hash>& hashes) {
  std::string out = "[";
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (i != 0) out += ", ";
    out += hashes[i].debug();
  }
  out += ']';
  return out;
}

}  // namespace

// An absent bound makes its half true, and the short circuit keeps it from being dereferenced.
// With both bounds at b, the name b passes the first half and fails the second, so nothing is
// selected; the same holds for every name when from is above to.
bool tag_in_bounds(const std::optional<Tag>& from, const std::optional<Tag>& to, const Tag& name) {
  return (!from || *from <= name) && (!to || name < *to);
}

bool list_tags_selects(const ListTagsRequest& request, const Tag& name, BlobFormat format) {
  // The tag's format picks which one of the two flags counts, and the other flag has no influence.
  // Any format other than HashSeq falls under the raw flag. With both flags cleared no tag is
  // selected, whatever the bounds.
  const bool wanted = format == BlobFormat::HashSeq ? request.hash_seq : request.raw;
  return wanted && tag_in_bounds(request.from, request.to, name);
}

// Temporary tags count as well as named ones. The list is kept by hand: a new tag record that is
// not added here still compiles and is simply reported as false.
bool is_tag_request(const Request& request) {
  return std::holds_alternative<ListTagsRequest>(request) || std::holds_alternative<SetTagRequest>(request) ||
         std::holds_alternative<DeleteTagsRequest>(request) || std::holds_alternative<RenameTagRequest>(request) ||
         std::holds_alternative<CreateTagRequest>(request) || std::holds_alternative<ListTempTagsRequest>(request) ||
         std::holds_alternative<CreateTempTagRequest>(request);
}

std::string request_debug(const Request& request) {
  // std::visit needs the same return type from every handler. The handlers that return a bare
  // literal therefore declare std::string, since they would otherwise yield const char*.
  return std::visit(
      overloaded{
          [](const ListRequest&) -> std::string { return "ListRequest"; },
          [](const BatchRequest&) -> std::string { return "BatchRequest"; },
          [](const BlobDeleteRequest& r) {
            // Fields appear in the order of the calls, here and in the handlers below, and the
            // tests compare the whole text, so reordering calls changes the expected form.
            return DebugBuilder("BlobDeleteRequest")
                .field("hashes", hash_list_debug(r.hashes))
                .field("force", bool_text(r.force))
                .finish();
          },
          [](const ImportBaoRequest& r) {
            return DebugBuilder("ImportBaoRequest")
                .field("hash", r.hash.debug())
                .field("size", std::to_string(r.size))
                .finish();
          },
          [](const ExportBaoRequest& r) {
            // These boundaries count chunks of 1024 bytes, so 0..4 stands for the first 4096 bytes
            // of the blob.
            return DebugBuilder("ExportBaoRequest")
                .field("hash", r.hash.debug())
                .field("ranges", range_set_debug(r.ranges.boundaries()))
                .finish();
          },
          [](const ExportRangesRequest& r) {
            // Printed in the same form as the chunk ranges above, but the boundaries are byte
            // offsets; only the record name tells the two apart.
            return DebugBuilder("ExportRangesRequest")
                .field("hash", r.hash.debug())
                .field("ranges", range_set_debug(r.ranges.boundaries()))
                .finish();
          },
          [](const ObserveRequest& r) { return DebugBuilder("ObserveRequest").field("hash", r.hash.debug()).finish(); },
          [](const BlobStatusRequest& r) {
            return DebugBuilder("BlobStatusRequest").field("hash", r.hash.debug()).finish();
          },
          [](const ImportBytes& r) {
            // The data never prints, only its length.
            return DebugBuilder("ImportBytes")
                .field("data", std::to_string(r.data.size()))
                .field("format", blob_format_debug(r.format))
                .field("scope", scope_debug(r.scope))
                .finish();
          },
          [](const ImportByteStreamRequest& r) {
            // The record holds no data and no length, so unlike ImportBytes there is no size to
            // print.
            return DebugBuilder("ImportByteStreamRequest")
                .field("format", blob_format_debug(r.format))
                .field("scope", scope_debug(r.scope))
                .finish();
          },
          [](const ImportPathRequest& r) {
            // The path goes through debug_path, which quotes it and escapes characters such as a
            // newline; a path with a line break thus still leaves the text on one line.
            return DebugBuilder("ImportPathRequest")
                .field("path", debug_path(r.path))
                .field("mode", import_mode_debug(r.mode))
                .field("format", blob_format_debug(r.format))
                .field("scope", scope_debug(r.scope))
                .finish();
          },
          [](const ExportPathRequest& r) {
            // Exports share the ImportMode enum with imports, so the same two words appear here.
            return DebugBuilder("ExportPathRequest")
                .field("hash", r.hash.debug())
                .field("mode", import_mode_debug(r.mode))
                .field("target", debug_path(r.target))
                .finish();
          },
          [](const ListTagsRequest& r) {
            // Both flags are printed even when cleared, which makes a listing that can match
            // nothing recognisable in a log.
            return DebugBuilder("ListTagsRequest")
                .field("hash_seq", bool_text(r.hash_seq))
                .field("raw", bool_text(r.raw))
                .field("from", optional_tag_debug(r.from))
                .field("to", optional_tag_debug(r.to))
                .finish();
          },
          [](const SetTagRequest& r) {
            // The two fields have different shapes: the name prints as Tag(..), the value as a
            // bare pair of hash and format.
            return DebugBuilder("SetTagRequest").field("name", r.name.debug()).field("value", r.value.debug()).finish();
          },
          [](const DeleteTagsRequest& r) {
            // With both bounds None the request covers every tag, of either format, since this
            // record has no format flags.
            return DebugBuilder("DeleteTagsRequest")
                .field("from", optional_tag_debug(r.from))
                .field("to", optional_tag_debug(r.to))
                .finish();
          },
          [](const RenameTagRequest& r) {
            return DebugBuilder("RenameTagRequest").field("from", r.from.debug()).field("to", r.to.debug()).finish();
          },
          [](const CreateTagRequest& r) {
            // The record carries no name, only the value to be tagged.
            return DebugBuilder("CreateTagRequest").field("value", r.value.debug()).finish();
          },
          [](const ListTempTagsRequest&) -> std::string { return "ListTempTagsRequest"; },
          [](const CreateTempTagRequest& r) {
            // Scope 0 prints as Global and another scope with its number, as in Scope(3).
            return DebugBuilder("CreateTempTagRequest")
                .field("scope", scope_debug(r.scope))
                .field("value", r.value.debug())
                .finish();
          },
          [](const SyncDbRequest&) -> std::string { return "SyncDbRequest"; },
          [](const WaitIdleRequest&) -> std::string { return "WaitIdleRequest"; },
          [](const ShutdownRequest&) -> std::string { return "ShutdownRequest"; },
          [](const ClearProtectedRequest&) -> std::string { return "ClearProtectedRequest"; },
      },
      request);
}

}  // namespace quay_blobs::protocol
