// Renderings of the blob library's errors with location recording off.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quay-blobs/error/get_error.hpp"
#include "quay-blobs/error/serve_error.hpp"
#include "quay-blobs/error/store_error.hpp"

namespace quay_blobs::error {
namespace {

// Runs before any error is made, so the once-read setting is off here.
const bool env_cleared = [] {
  ::unsetenv("LUMBREL_BACKTRACE");
  ::unsetenv("LUMBREL_ERROR_LOCATION");
  // The returned value lets the clearing run as the initializer of a namespace-scope constant,
  // during start-up and ahead of the test bodies. LocationSetting also asserts it.
  return true;
}();

using platform::error::IoErrorKind;

// The source that most cases wrap. It renders as "x", so each further "x" in an expected string
// marks another place where the source's text is printed.
IoError io_x() { return IoError(IoErrorKind::Other, "x"); }

// Checks the rule as a function of two texts, with nullptr for a variable that is not set, so the
// rows need not touch the environment. In these rows a backtrace value other than "0" turns
// locations on by itself; otherwise the second value has to be exactly "1".
TEST(LocationSetting, ReadsBacktraceThenDedicatedSwitch) {
  struct Case {
    const char* backtrace;
    const char* location;
    bool on;
  };
  // Two rows mark the edges: "full" with "0" stays on, so the dedicated switch cannot turn off
  // what the backtrace value turned on, and "true" alone stays off because it is not "1".
  const std::vector<Case> cases = {
      {nullptr, nullptr, false}, {"1", nullptr, true},   {"full", nullptr, true}, {"0", nullptr, false},
      {"short", "1", true},      {nullptr, "1", true},   {nullptr, "0", false},   {nullptr, "true", false},
      {"0", "0", false},         {"full", "0", true},
  };
  for (const auto& c : cases) {
    // The streamed pair tells which row failed, since the loop has no other label; "-" stands for
    // a variable that is not set.
    EXPECT_EQ(locations_setting_from(c.backtrace, c.location), c.on)
        << (c.backtrace ? c.backtrace : "-") << " " << (c.location ? c.location : "-");
  }
  // The process-wide setting is checked last and only has a known answer when both variables were
  // cleared first, so a failed clearing ends the test here.
  ASSERT_TRUE(env_cleared);
  EXPECT_FALSE(locations_enabled());
}

// Three levels are in play: the transparent InitialNext variant, the Open variant with its "open:
// " prefix, and the IoError "x".
TEST(GetErrorRender, InitialNextOverOpenInAllFourForms) {
  // from() takes an InitialNextError, so the Open variant converts to its error class on the way
  // in.
  const GetError e = GetError::from(InitialNextError::Open{io_x()});
  EXPECT_EQ(e.message(), "open: x");
  // The second "x" is expected. Open's own text already contains its source, "open: x", and the
  // one-line form then appends each source below it, giving "open: x" + ": " + "x".
  EXPECT_EQ(render_one_line(e), "open: x: x");
  EXPECT_EQ(e.debug(), "open: x\nCaused by:\n    x");
  // The structural form is the one here that shows the transparent InitialNext level too. Every
  // variant prints its meta after its source, as a bare "Meta" while no location is recorded.
  EXPECT_EQ(render_structural(e),
            "InitialNext {\n"
            "    source: Open {\n"
            "        source: Custom { kind: Other, error: \"x\" },\n"
            "        meta: Meta,\n"
            "    },\n"
            "    meta: Meta,\n"
            "}");
  // The error still carries a meta with recording off; it is the location inside it that is empty.
  EXPECT_EQ(e.meta()->location(), std::nullopt);
}

// Both AtClosingNext and the Read inside it are transparent, so two levels vanish from the text
// and debug() has no "Caused by" part: what remains is the IoError alone.
TEST(GetErrorRender, TransparentWrappersStandForTheirSource) {
  const GetError closing = GetError::from(AtClosingNextError::Read{io_x()});
  EXPECT_EQ(closing.message(), "x");
  EXPECT_EQ(render_one_line(closing), "x");
  EXPECT_EQ(closing.debug(), "x");

  // LocalFailure is not transparent. Its fixed text leaves the source out, so "gone" appears once
  // in the one-line form, unlike the doubled text of a prefixed variant. The NotFound kind does
  // not show in these forms.
  const GetError local = GetError::LocalFailure{AnyError(IoError(IoErrorKind::NotFound, "gone"))};
  EXPECT_EQ(local.message(), "local failure");
  EXPECT_EQ(render_one_line(local), "local failure: gone");
  EXPECT_EQ(local.debug(), "local failure\nCaused by:\n    gone");

  const GetError send = GetError::from(SendError(SendError::ReceiverClosed{}));
  EXPECT_EQ(send.message(), "Receiver closed");
  // level_message() names the type and variant where message() passes on the wrapped text, so it
  // is the way to see which wrapper an error went through.
  EXPECT_EQ(send.level_message(), "GetError::ChannelSend");
}

TEST(GetErrorRender, LevelMessages) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Prefixed and fixed variants are checked by message(). Transparent ones are checked by
  // level_message(), because their message() would only repeat the wrapped error's. The prefix
  // need not match the variant's name: DecodeError::Write over "x" reads "io: x", while
  // DecodeError::Read reads "read: x".
  const std::vector<Case> cases = {
      {ConnectedNextError(ConnectedNextError::Serialize{AnyError(TextError("bad"))}).message(),
       "compact encoding: bad"},
      {ConnectedNextError(ConnectedNextError::RequestTooBig{}).message(), "request too big"},
      {ConnectedNextError(ConnectedNextError::Write{io_x()}).message(), "write: x"},
      {AtBlobHeaderNextError(AtBlobHeaderNextError::NotFound{}).message(), "not found"},
      {AtBlobHeaderNextError(AtBlobHeaderNextError::Read{io_x()}).message(), "io: x"},
      {DecodeError(DecodeError::ChunkNotFound{}).message(), "not found"},
      {DecodeError(DecodeError::ParentNotFound{7}).message(), "parent not found TreeNode(7)"},
      {DecodeError(DecodeError::LeafNotFound{3}).message(), "chunk not found ChunkNum(3)"},
      {DecodeError(DecodeError::ParentHashMismatch{9}).message(), "parent hash mismatch: TreeNode(9)"},
      {DecodeError(DecodeError::LeafHashMismatch{2}).message(), "leaf hash mismatch: ChunkNum(2)"},
      {DecodeError(DecodeError::Read{io_x()}).message(), "read: x"},
      {DecodeError(DecodeError::Write{io_x()}).message(), "io: x"},
      {AtClosingNextError(AtClosingNextError::Read{io_x()}).level_message(), "AtClosingNextError::Read"},
      {GetError(GetError::BadRequest{AnyError(io_x())}).message(), "bad request"},
      {GetError::from(DecodeError::ChunkNotFound{}).level_message(), "GetError::Decode"},
      {GetError::from(ConnectedNextError::RequestTooBig{}).level_message(), "GetError::ConnectedNext"},
      {GetError::from(AtBlobHeaderNextError::NotFound{}).level_message(), "GetError::AtBlobHeaderNext"},
      {GetError::from(AtClosingNextError::Read{io_x()}).level_message(), "GetError::AtClosingNext"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// With no source, debug() is the message alone, without a "Caused by" part. The structural form
// prints the variant's own number first and the meta after it.
TEST(GetErrorRender, ErrorsWithoutSourceReportOneLine) {
  EXPECT_EQ(ConnectedNextError(ConnectedNextError::RequestTooBig{}).debug(), "request too big");
  EXPECT_EQ(AtBlobHeaderNextError(AtBlobHeaderNextError::NotFound{}).debug(), "not found");
  EXPECT_EQ(render_structural(DecodeError(DecodeError::LeafNotFound{4})),
            "LeafNotFound {\n    num: ChunkNum(4),\n    meta: Meta,\n}");
}

// HandleGetError adds no text around the export error, so the message is the inner "io error".
// That text is fixed and does not quote its source, which is why "x" follows only once.
TEST(ServeErrorRender, ExportBaoOverIo) {
  const HandleGetError e = HandleGetError::from(ExportBaoError::from(io_x()));
  EXPECT_EQ(e.message(), "io error");
  EXPECT_EQ(render_one_line(e), "io error: x");
  EXPECT_EQ(e.debug(), "io error\nCaused by:\n    x");
  EXPECT_EQ(HandleGetError(HandleGetError::InvalidHashSeq{}).message(), "Invalid hash sequence");
  EXPECT_EQ(HandleGetError(HandleGetError::InvalidOffset{}).message(), "Invalid offset");
}

// A SendError is wrapped twice, by ChannelError and then by ProgressError. The channel level
// contributes "Send error" and the progress level nothing, so the one-line form has two parts, not
// three.
TEST(ServeErrorRender, ProgressErrors) {
  const ProgressError internal =
      ProgressError::from(ChannelError::from(SendError(SendError::ReceiverClosed{})));
  EXPECT_EQ(internal.message(), "Send error");
  EXPECT_EQ(render_one_line(internal), "Send error: Receiver closed");
  EXPECT_EQ(ProgressError(ProgressError::Limit{}).message(), "limit");
  EXPECT_EQ(ProgressError(ProgressError::Permission{}).message(), "permission");

  // In the other direction, an export error over a ProgressError does have its own text, "client
  // error", and the limit comes after it as the source.
  const ExportBaoError client = ExportBaoError::from(ProgressError(ProgressError::Limit{}));
  EXPECT_EQ(client.message(), "client error");
  EXPECT_EQ(render_one_line(client), "client error: limit");
}

TEST(ServeErrorRender, ExportBaoLevelMessages) {
  struct Case {
    std::string got;
    std::string want;
  };
  // These texts are fixed and leave out the source. The last two rows show the difference on one
  // error: "encode error" as the message, "encode error: short" with the chain appended.
  const std::vector<Case> cases = {
      {ExportBaoError(ExportBaoError::Send{SendError::ReceiverClosed{}}).message(), "send error"},
      {ExportBaoError::from(RecvError(RecvError::MaxMessageSizeExceeded{})).message(), "mpsc recv error"},
      {ExportBaoError(ExportBaoError::OneshotRecv{OneshotRecvError::SenderClosed{}}).message(),
       "oneshot recv error"},
      {ExportBaoError(ExportBaoError::Request{RequestError::Open{AnyError(io_x())}}).message(), "request error"},
      {ExportBaoError::from_encoder(AnyError(TextError("short"))).message(), "encode error"},
      {render_one_line(ExportBaoError::from_encoder(AnyError(TextError("short")))), "encode error: short"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ChannelErrorRender, Messages) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Several types share a text, such as "Io error" and "Maximum message size exceeded", so a
  // message alone does not tell which channel error it came from. The ChannelError rows name just
  // the failed layer; the last row shows the cause being appended.
  const std::vector<Case> cases = {
      {SendError(SendError::ReceiverClosed{}).message(), "Receiver closed"},
      {SendError(SendError::MaxMessageSizeExceeded{}).message(), "Maximum message size exceeded"},
      {SendError(SendError::Io{io_x()}).message(), "Io error"},
      {RecvError(RecvError::MaxMessageSizeExceeded{}).message(), "Maximum message size exceeded"},
      {RecvError(RecvError::Io{io_x()}).message(), "Io error"},
      {OneshotRecvError(OneshotRecvError::SenderClosed{}).message(), "Sender closed"},
      {OneshotRecvError(OneshotRecvError::MaxMessageSizeExceeded{}).message(), "Maximum message size exceeded"},
      {OneshotRecvError(OneshotRecvError::Io{io_x()}).message(), "Io error"},
      {RequestError(RequestError::Connection{AnyError(io_x())}).message(), "Error establishing connection"},
      {RequestError(RequestError::Open{AnyError(io_x())}).message(), "Error opening stream"},
      {WriteError(WriteError::Io{io_x()}).message(), "Error writing to stream"},
      {WriteError(WriteError::MaxMessageSizeExceeded{}).message(), "Maximum message size exceeded"},
      {WriteError(WriteError::Serialize{io_x()}).message(), "Error serializing"},
      {ChannelError::from(RequestError(RequestError::Open{AnyError(io_x())})).message(), "Request error"},
      {ChannelError::from(RecvError(RecvError::Io{io_x()})).message(), "Mpsc recv error"},
      {ChannelError::from(OneshotRecvError(OneshotRecvError::SenderClosed{})).message(), "Oneshot recv error"},
      {ChannelError(ChannelError::Recv{io_x()}).message(), "Recv error"},
      {render_one_line(ChannelError::from(OneshotRecvError(OneshotRecvError::SenderClosed{}))),
       "Oneshot recv error: Sender closed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The outer text quotes the level below, "inner error: Error::Io", and the chain then adds
// "Error::Io" and "x", so the middle level appears twice on one line. Converting to the API error
// drops the outer level and leaves the Io variant holding the IoError.
TEST(StoreErrorRender, InnerFromIo) {
  const StoreRpcError e = StoreRpcError::from(io_x());
  EXPECT_EQ(e.message(), "inner error: Error::Io");
  EXPECT_EQ(render_one_line(e), "inner error: Error::Io: Error::Io: x");
  EXPECT_EQ(e.debug(), "inner error: Error::Io\nCaused by:\n    Error::Io\n    x");
  EXPECT_EQ(render_structural(e.into_api_error()), "Io {\n    0: Custom { kind: Other, error: \"x\" },\n}");
}

// The SendError sits under a channel error, whose text "Send error" is quoted once in the rpc
// message and once more as the first source, before "Receiver closed".
TEST(StoreErrorRender, RpcAndItsApiError) {
  const StoreRpcError e = StoreRpcError::from(SendError(SendError::ReceiverClosed{}));
  EXPECT_EQ(e.message(), "rpc error: Send error");
  EXPECT_EQ(render_one_line(e), "rpc error: Send error: Send error: Receiver closed");
  // The API error is an I/O error whose message is the channel error's one-line chain, without the
  // "rpc error" prefix. A closed receiver maps to BrokenPipe, so callers can tell it by kind.
  const BlobApiError api = e.into_api_error();
  EXPECT_EQ(api.io_error().kind(), IoErrorKind::BrokenPipe);
  EXPECT_EQ(api.io_error().message(), "Send error: Receiver closed");

  // A stream that ends early maps to Other, not BrokenPipe. The conversion is called twice on the
  // same const error, so it must leave the error intact.
  const StoreRpcError end = StoreRpcError::unexpected_end_of_stream();
  EXPECT_EQ(end.into_api_error().io_error().kind(), IoErrorKind::Other);
  EXPECT_EQ(end.into_api_error().io_error().message(), "unexpected end of stream");
}

TEST(StoreErrorRender, ActorErrors) {
  struct Case {
    std::string got;
    std::string want;
  };
  const AnyError kv(TextError("page full"));
  // The storage variants put their source's text behind a prefix, whereas Inconsistent carries a
  // plain string. Other is transparent, so its variant name shows only through level_message().
  const std::vector<Case> cases = {
      {ActorError(ActorError::Table{kv}).message(), "table error: page full"},
      {ActorError(ActorError::Database{kv}).message(), "database error: page full"},
      {ActorError(ActorError::Transaction{kv}).message(), "transaction error: page full"},
      {ActorError(ActorError::Commit{kv}).message(), "commit error: page full"},
      {ActorError::storage(kv).message(), "storage error: page full"},
      {ActorError(ActorError::Inconsistent{"two sizes"}).message(), "inconsistent database state: two sizes"},
      // Transparent: the wrapped error's own text.
      {ActorError(ActorError::Other{AnyError(io_x())}).message(), "x"},
      {ActorError(ActorError::Other{AnyError(io_x())}).level_message(), "ActorError::Other"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // The string in Inconsistent is part of its own text, not a cause, so the source chain ends at
  // this error.
  EXPECT_EQ(ActorError(ActorError::Inconsistent{"m"}).source(), nullptr);
}

// Walking the chain does not skip transparent wrappers: HandleGetError::ExportBao is a level of
// its own here, although message() passes straight through it. That gives three levels, down to
// the IoError.
TEST(ErrorChain, PlainSourceChainMeetsEveryLevel) {
  const HandleGetError e = HandleGetError::from(ExportBaoError::from(io_x()));
  std::vector<std::string> levels;
  for (const auto& l : chain_levels(e)) levels.push_back(l.message);
  EXPECT_EQ(levels, (std::vector<std::string>{"HandleGetError::ExportBao", "io error", "x"}));
  // The search goes by type through the same chain, so a caller can reach the IoError without
  // knowing the wrappers.
  EXPECT_NE(platform::error::find_in_chain<IoError>(e), nullptr);
}

}  // namespace
}  // namespace quay_blobs::error
