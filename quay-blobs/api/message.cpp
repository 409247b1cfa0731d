/*
 * Copies the request out of a `StoreMessage`, or prints the message as request, reply end and
 * updates end. Overloads of `end_debug` pick each end's form by its channel type.
 */
#include "quay-blobs/api/message.hpp"

namespace quay_blobs::api {

namespace {

template <class T>
std::string end_debug(const ReplySender<T>&) {
  return "Local";
}
// An item-stream end: the room left at this moment and the capacity.
template <class End>
std::string stream_end_debug(const End& e) {
  // Checked first, so that the counts are read only from a valid end.
  if (!e.valid()) return "Local";
  return "Local { avail: " + std::to_string(e.capacity()) + ", cap: " + std::to_string(e.max_capacity()) + " }";
}
template <class T>
std::string end_debug(const ItemSender<T>& s) {
  return stream_end_debug(s);
}
template <class T>
std::string end_debug(const ItemReceiver<T>& r) {
  return stream_end_debug(r);
}

}  // namespace

Request message_request(const StoreMessage& m) {
  // The stated return type gives all alternatives one common type, as `std::visit` requires.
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
        // Decided at compile time for each message kind, so kinds without `updates` still compile.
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
