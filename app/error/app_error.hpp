// The application's general error value: an outermost error (a typed error of
// the program, or a plain message) with its chain of causes. Its full text is
// every sentence along the chain joined by ": ".
//
// A value: copies share one immutable error. Thread-safe to read.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/error/error.hpp"

namespace lumbrel_app::error {

// A plain message, optionally attached around a cause.
class MessageError final : public platform::error::Error {
 public:
  explicit MessageError(std::string text, std::shared_ptr<const platform::error::Error> cause = nullptr)
      : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string message() const override { return text_; }
  std::string debug() const override;
  const platform::error::Error* source() const override { return cause_.get(); }
  const std::shared_ptr<const platform::error::Error>& cause() const { return cause_; }

 private:
  std::string text_;
  std::shared_ptr<const platform::error::Error> cause_;
};

class AppError {
 public:
  template <class E>
    requires std::derived_from<std::remove_cvref_t<E>, platform::error::Error>
  AppError(E&& e)  // NOLINT: any typed error converts
      : head_(std::make_shared<const std::remove_cvref_t<E>>(std::forward<E>(e))) {}

  // A plain message with no cause.
  static AppError msg(std::string text);
  // `text` attached around this error, which becomes its cause.
  AppError context(std::string text) const;

  const platform::error::Error& outer() const { return *head_; }
  // When the outermost error is a message around another error, that error.
  const platform::error::Error* inner_of_message() const;
  // The outermost sentence, then each cause's, joined by ": ".
  std::string full_text() const { return platform::error::chain_text(*head_); }

 private:
  explicit AppError(std::shared_ptr<const platform::error::Error> head) : head_(std::move(head)) {}
  std::shared_ptr<const platform::error::Error> head_;
};

}  // namespace lumbrel_app::error
