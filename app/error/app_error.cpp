#include "app/error/app_error.hpp"

namespace lumbrel_app::error {

std::string MessageError::debug() const {
  platform::error::DebugBuilder b("Message");
  b.field("text", platform::error::debug_str(text_));
  if (cause_) b.field("cause", cause_->debug());
  return b.finish();
}

AppError AppError::msg(std::string text) { return AppError(std::make_shared<const MessageError>(std::move(text))); }

AppError AppError::context(std::string text) const {
  return AppError(std::make_shared<const MessageError>(std::move(text), head_));
}

const platform::error::Error* AppError::inner_of_message() const {
  const auto* m = dynamic_cast<const MessageError*>(head_.get());
  return m ? m->cause().get() : nullptr;
}

}  // namespace lumbrel_app::error
