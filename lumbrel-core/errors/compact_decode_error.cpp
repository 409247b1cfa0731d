/*
 * Turns the kind of a decode failure into two fixed texts: a sentence from message(), the
 * enumerator's own name from debug().
 */
#include "lumbrel-core/errors/compact_decode_error.hpp"

namespace lumbrel_core::errors {

std::string CompactDecodeError::message() const {
  switch (kind_) {
    case Kind::UnexpectedEnd: return "Hit the end of buffer, expected more data";
    case Kind::BadVarint: return "Found a variable-length integer longer than its type allows";
    case Kind::BadBool: return "Found a bool that wasn't 0 or 1";
    case Kind::BadUtf8: return "Tried to parse invalid utf-8";
  }
  // Reached only if kind_ holds a value outside the enumerators, which a cast could produce.
  return "";
}

std::string CompactDecodeError::debug() const {
  switch (kind_) {
    case Kind::UnexpectedEnd: return "UnexpectedEnd";
    case Kind::BadVarint: return "BadVarint";
    case Kind::BadBool: return "BadBool";
    case Kind::BadUtf8: return "BadUtf8";
  }
  return "";
}

}  // namespace lumbrel_core::errors
