/*
 * Turns the JSON values of a command's arguments into C++ values, or into a sentence that says why
 * they do not fit. The typed decoders check the JSON type before reading and do not convert
 * between types, so the string "true" is no boolean. Their reasons are built from describe_json
 * and name neither key nor command; the argument templates in the header add those through
 * arg_error.
 */
#include "platform/shell/args.hpp"

namespace platform::shell {

std::string describe_json(const Json& value) {
  switch (value.type()) {
    // dump adds the quotes and escapes. The replace handler substitutes invalid UTF-8, where the
    // default one would throw while an error text is being built.
    case Json::value_t::string: return "string " + Json(value.get<std::string>()).dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    default: return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_json(value) + ", expected " + std::string(expected);
}

std::expected<std::string, std::string> decode_string(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<bool, std::string> decode_bool(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

// The unsigned test must come first, because is_number_integer is true for unsigned numbers as
// well: 18446744073709551615 read as int64 would turn into -1 and be refused. The second branch
// serves values held as signed, such as a Json made from an int. A float is refused even when
// whole, like 5.0.
std::expected<std::uint64_t, std::string> decode_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return std::unexpected("invalid value: integer `" + value.dump() + "`, expected u64");
  }
  return std::unexpected(invalid_type(value, "u64"));
}

std::expected<std::vector<std::string>, std::string> decode_strings(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& v : value) {
    // One wrong element refuses the whole list, and the reason describes that element: ["a", 5]
    // gives "invalid type: integer `5`, expected a string".
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Cannot fail, and lets null through: a required argument may then be null, while optional_arg
// turns null into nullopt before decoding.
std::expected<Json, std::string> decode_any(const Json& value) { return value; }

// The quoted list is built up front because both failures print it. If a name occurs twice, the
// first index is returned.
std::expected<std::size_t, std::string> decode_name(const Json& value, std::span<const std::string_view> names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += ", ";
    list.push_back('`');
    list.append(names[i]);
    list.push_back('`');
  }
  if (!value.is_string()) return std::unexpected(invalid_type(value, "one of " + list));
  const auto& s = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (s == names[i]) return i;
  }
  return std::unexpected("unknown variant `" + s + "`, expected one of " + list);
}

std::string arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

}  // namespace platform::shell
