// Decoding a command's arguments from an invocation's JSON object.
//
// A required argument that is absent, or of the wrong form, gives the text
// the page receives, naming the key, the command and the reason:
//   invalid args `cofferId` for command `coffer`: command coffer missing required key cofferId
//   invalid args `on` for command `set_start_at_login`: invalid type: string "x", expected a boolean
// An optional argument that is absent or null is nullopt.
//
// Thread-compatible: pure functions over the invocation's arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell.hpp"

namespace platform::shell {

// Decodes one JSON value; the error is the reason (without key or command).
template <class T>
using Decoder = std::function<std::expected<T, std::string>(const Json&)>;

// "string \"x\"", "integer `5`", "boolean `true`", "null", "map", "sequence".
std::string describe_json(const Json& value);
// "invalid type: <describe_json(value)>, expected <expected>".
std::string invalid_type(const Json& value, std::string_view expected);

std::expected<std::string, std::string> decode_string(const Json& value);
std::expected<bool, std::string> decode_bool(const Json& value);
std::expected<std::uint64_t, std::string> decode_u64(const Json& value);
std::expected<std::vector<std::string>, std::string> decode_strings(const Json& value);
// Any JSON value, as it is.
std::expected<Json, std::string> decode_any(const Json& value);

// One of `names`, compared exactly; answers its index. Other strings give
// "unknown variant `x`, expected one of `a`, `b`"; other values the
// invalid-type reason.
std::expected<std::size_t, std::string> decode_name(const Json& value, std::span<const std::string_view> names);

// The failure text for `key` of `command` with `reason`.
std::string arg_error(std::string_view command, std::string_view key, std::string_view reason);

// The argument `key` of `command` in `args`, required / optional.
template <class T>
std::expected<T, std::string> required_arg(std::string_view command, const Json& args, std::string_view key,
                                           const Decoder<T>& decode) {
  auto it = args.is_object() ? args.find(std::string(key)) : args.end();
  if (!args.is_object() || it == args.end()) {
    return std::unexpected(arg_error(command, key,
                                     "command " + std::string(command) + " missing required key " + std::string(key)));
  }
  auto v = decode(*it);
  if (!v) return std::unexpected(arg_error(command, key, v.error()));
  return std::move(*v);
}

template <class T>
std::expected<std::optional<T>, std::string> optional_arg(std::string_view command, const Json& args,
                                                          std::string_view key, const Decoder<T>& decode) {
  if (!args.is_object()) return std::optional<T>{};
  auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) return std::optional<T>{};
  auto v = decode(*it);
  if (!v) return std::unexpected(arg_error(command, key, v.error()));
  return std::optional<T>(std::move(*v));
}

template <class T>
std::expected<T, std::string> required_arg(const Invocation& inv, std::string_view key, const Decoder<T>& decode) {
  return required_arg<T>(inv.command(), inv.args(), key, decode);
}

template <class T>
std::expected<std::optional<T>, std::string> optional_arg(const Invocation& inv, std::string_view key,
                                                          const Decoder<T>& decode) {
  return optional_arg<T>(inv.command(), inv.args(), key, decode);
}

}  // namespace platform::shell
