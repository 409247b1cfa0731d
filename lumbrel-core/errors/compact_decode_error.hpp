// CompactDecodeError: why a body in the compact (varint-based) binary
// encoding could not be read. Its messages are the decoder's own words, which
// `ManifestError::Malformed` shows after "malformed manifest: ".
#pragma once

#include <string>

#include "platform/error/error.hpp"

namespace lumbrel_core::errors {

class CompactDecodeError final : public platform::error::Error {
 public:
  enum class Kind {
    UnexpectedEnd,  // the input ends inside a value
    BadVarint,      // a variable-length integer runs longer than its type allows
    BadBool,        // a bool byte that is neither 0 nor 1
    BadUtf8,        // a text that is not UTF-8
  };

  explicit CompactDecodeError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }

  std::string message() const override;
  std::string debug() const override;

  friend bool operator==(const CompactDecodeError&, const CompactDecodeError&) = default;

 private:
  Kind kind_;
};

}  // namespace lumbrel_core::errors
