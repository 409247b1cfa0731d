/*
 * Gives uniform access to a command whatever its class: its log span, and a one-line text form for
 * TRACE events. Commands sit in a variant of variants, so the span lookup visits twice, while the
 * text functions each take one class. Reply senders are never printed in full, so a copy of a
 * command with an empty reply renders just as well.
 */
#include "quay-blobs/store/fs/meta/commands.hpp"

#include "platform/error/error.hpp"
#include "platform/error/overloaded.hpp"

namespace quay_blobs::store::fs::meta {

using platform::error::overloaded;

// The outer visit picks the class, the inner one the command. The spelled-out return types keep
// this a reference into the command, so it must not be used after the command is moved or
// destroyed.
const platform::log::Span& MetaCommand::span() const {
  return std::visit([](const auto& group) -> const platform::log::Span& {
    return std::visit([](const auto& c) -> const platform::log::Span& { return c.span; }, group);
  }, command);
}

namespace {
// The text after the request is fixed and says nothing about the actual reply channel.
std::string with_channel(const std::string& request) { return "(" + request + ", Local, NoReceiver)"; }
}  // namespace

std::string read_command_debug(const ReadCommand& c) {
  return std::visit(overloaded{
                        [](const cmd::Get& g) { return "Get { hash: " + g.hash.to_hex() + ", .. }"; },
                        [](const cmd::ListTags& l) { return with_channel(protocol::request_debug(l.request)); },
                        [](const cmd::ClearProtected& l) { return with_channel(protocol::request_debug(l.request)); },
                        [](const cmd::QueryBlobStatus& l) { return with_channel(protocol::request_debug(l.request)); },
                    },
                    c);
}

std::string write_command_debug(const WriteCommand& c) {
  // The generic branch takes each command without its own lambda, so a new one needs a `request`
  // member that `request_debug` accepts.
  return std::visit(overloaded{
                        [](const cmd::Update& u) {
                          return "Update { hash: " + u.hash.debug() + ", state: " + entry_state::entry_state_debug(u.state) +
                                 ", tx: " + (u.tx ? "Some(..)" : "None") + " }";
                        },
                        [](const cmd::Set& s) {
                          return "Set { hash: " + s.hash.debug() + ", state: " + entry_state::entry_state_debug(s.state) +
                                 ", .. }";
                        },
                        [](const auto& r) { return with_channel(protocol::request_debug(r.request)); },
                    },
                    c);
}

std::string top_level_command_debug(const TopLevelCommand& c) {
  return std::visit(overloaded{
                        [](const cmd::TakeSnapshot&) { return std::string("Snapshot { tx: .., span: .. }"); },
                        [](const auto& r) { return with_channel(protocol::request_debug(r.request)); },
                    },
                    c);
}

}  // namespace quay_blobs::store::fs::meta
