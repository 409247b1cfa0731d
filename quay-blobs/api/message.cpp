#include "quay-blobs/api/message.hpp"

namespace quay_blobs::api {

namespace {

template <class T>
std::string end_debug(const channel::oneshot::Sender<T>&) {
  return "Local";
}
template <class T>
std::string end_debug(const channel::Sender<T>& s) {
  if (!s) return "Local";
  return "Local { avail: " + std::to_string(s.avail()) + ", cap: " + std::to_string(s.capacity()) + " }";
}
template <class T>
std::string end_debug(const channel::Receiver<T>& r) {
  if (!r) return "Local";
  return "Local { avail: " + std::to_string(r.avail()) + ", cap: " + std::to_string(r.capacity()) + " }";
}

}  // namespace

Request message_request(const StoreMessage& m) {
  return std::visit([](const auto& msg) -> Request { return msg.request; }, m);
}

std::string store_message_debug(const StoreMessage& m) {
  return std::visit(
      [](const auto& msg) {
        std::string out = "(";
        out += request_debug(msg.request);
        out += ", ";
        out += end_debug(msg.reply);
        out += ", ";
        if constexpr (requires { msg.updates; }) {
          out += end_debug(msg.updates);
        } else {
          out += "NoReceiver";
        }
        out += ')';
        return out;
      },
      m);
}

}  // namespace quay_blobs::api
