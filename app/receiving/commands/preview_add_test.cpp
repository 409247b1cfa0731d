/*
 * Calls preview_link and add_received by name through a command table and a test app, and compares
 * answers as a pair: a success flag, then the JSON value or the error words. AddReceived extends
 * PreviewLink, so both commands work on one app, one store and one set of receivers. The
 * add_received tests here are refusals; after them the store, the receivers or the disk are looked
 * at, because a refusal has to come before the first write.
 */
#include "app/receiving/commands/preview_add.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/receiving/choice/choice.hpp"
#include "app/receiving/commands/life.hpp"
#include "app/receiving/commands/name_folder.hpp"
#include "app/receiving/commands/receiving_commands.hpp"
#include "app/receiving/start.hpp"
#include "app/receiving/testing/sample_ticket.hpp"
#include "app/testing/call_command.hpp"
#include "app/testing/fakes.hpp"

namespace lumbrel_app::receiving::commands {
namespace {

using lumbrel_app::testing::call_command;
using platform::shell::Json;
using Answer = std::pair<bool, Json>;

const std::string not_whole = "This link is not whole. Copy all of it from the message: it is long.";

// Member order matters: `held` is declared before `f`, which is built from it, and the constructor
// body fills `table` only after the members exist.
struct PreviewLink : ::testing::Test {
  PreviewLink() { add_receiving_commands(table); }
  Answer call(Json args) { return call_command(table, *f.app, "preview_link", std::move(args)); }
  std::shared_ptr<AppReceivers> held = std::make_shared<AppReceivers>();
  lumbrel_app::testing::AppFixture f{held};
  lumbrel_app::commands::CommandTable table;
};

TEST_F(PreviewLink, TextThatIsNoLink) {
  auto own = testing::sample_ticket();
  own.coffer_id = lumbrel_app::testing::fresh_coffer_id();
  const auto whole = *lumbrel_core::ticket::encode_ticket(own);
  // The third text is a real link short of its last nine characters, so a cut copy must be told
  // from a whole one. The last is three million characters long and must get the same words as the
  // empty text.
  for (const std::string& text : {std::string(), std::string("hello"), whole.substr(0, whole.size() - 9),
                                  std::string(3'000'000, 'x')}) {
    // A failure prints 40 characters at most, or the longest text would flood the output.
    EXPECT_EQ(call({{"text", text}}), (Answer{false, not_whole})) << text.substr(0, 40);
  }
  // For values of the wrong type or missing, only the failure is pinned, not its words. The third
  // call has a whole link, so the numeric parent alone is what fails it.
  EXPECT_FALSE(call({{"text", 5}}).first);
  EXPECT_FALSE(call(Json::object()).first);
  EXPECT_FALSE(call({{"text", whole}, {"parent", 3}}).first);
}

TEST_F(PreviewLink, ARelativeParentIsRefused) {
  // The link is whole, so the refusal can only come from the parent.
  const auto text = *lumbrel_core::ticket::encode_ticket(testing::sample_ticket());
  EXPECT_EQ(call({{"text", text}, {"parent", "Downloads"}}), (Answer{false, std::string(not_a_full_path)}));
}

TEST_F(PreviewLink, AnOwnCofferIsKnownWithItsNameWhateverTheParent) {
  auto row = f.add_owned("Holiday");
  auto ticket = testing::sample_ticket();
  ticket.coffer_id = row.coffer_id;
  // Blanks and line breaks around the link, as a copy from a message may bring, must not spoil it.
  const auto text = "\n  " + *lumbrel_core::ticket::encode_ticket(ticket) + " \n";
  const Json known = {{"kind", "known"}, {"known", "own"}, {"id", row.coffer_id.to_hex()}, {"name", "Holiday"}};
  EXPECT_EQ(call({{"text", text}}), (Answer{true, known}));
  EXPECT_EQ(call({{"text", text}, {"parent", nullptr}}), (Answer{true, known}));
  EXPECT_EQ(call({{"text", text}, {"parent", f.dir.path().string()}}), (Answer{true, known}));
}

TEST_F(PreviewLink, ReceivedAndWaitingCoffersAreKnown) {
  auto waiting = testing::sample_ticket();
  // A waiting link has no stored name, so the answer carries an empty one rather than leaving the
  // key out.
  ASSERT_TRUE(f.state->store->add_waiting_link(waiting.coffer_id, 1));
  EXPECT_EQ(call({{"text", *lumbrel_core::ticket::encode_ticket(waiting)}}).second.dump(),
            Json({{"kind", "known"}, {"known", "waiting"}, {"id", waiting.coffer_id.to_hex()}, {"name", ""}}).dump());

  auto received = testing::sample_ticket();
  lumbrel_core::store::JoinedCoffer row;
  row.coffer_id = received.coffer_id;
  row.output_dir = f.dir / "got";
  row.kind = lumbrel_core::store::CofferKind::App;
  // The direction mark must come back as stored: this answer gives the name raw, unlike the
  // refusals of folders, which write the mark out.
  row.name = "Photos \u202e";
  ASSERT_TRUE(f.state->store->insert_joined_coffer(row));
  EXPECT_EQ(call({{"text", *lumbrel_core::ticket::encode_ticket(received)}}).second.dump(),
            Json({{"kind", "known"}, {"known", "received"}, {"id", received.coffer_id.to_hex()},
                  {"name", "Photos \u202e"}})
                .dump());
}

struct AddReceived : PreviewLink {
  Answer add(Json args) { return call_command(table, *f.app, "add_received", std::move(args)); }
  // Well-formed arguments for the fixture's one ticket; each test spoils a single part, so a
  // refusal can be traced to that part.
  Json args(const std::string& folder, Json left_out = Json::array()) {
    return {{"text", *lumbrel_core::ticket::encode_ticket(ticket)}, {"folder", folder}, {"name", "Trip"},
            {"leftOut", std::move(left_out)}};
  }
  // Nothing of the coffer was written: no row, no waiting link, no folder.
  void nothing_written() {
    // The star opens the store's result; what is tested is whether a row lies inside it.
    EXPECT_FALSE(*f.state->store->get_joined_coffer(ticket.coffer_id));
    EXPECT_TRUE(f.state->store->list_waiting_links()->empty());
    EXPECT_FALSE(f.run(holder::receivers_contains(*held, ticket.coffer_id)));
  }
  // One ticket for the whole test, so that nothing_written() asks about the same coffer that
  // args() tried to add.
  lumbrel_core::ticket::Ticket ticket = testing::sample_ticket();
};

TEST_F(AddReceived, ArgumentsOfTheWrongFormAreRefusedFirst) {
  // The left-out list holds a number where a path belongs.
  EXPECT_FALSE(add(args(f.dir.path().string(), {1})).first);
  Json missing = args(f.dir.path().string());
  missing.erase("name");
  EXPECT_FALSE(add(missing).first);
  EXPECT_EQ(add(args("relative/folder")), (Answer{false, std::string(not_a_full_path)}));
  // A relative folder would have been made under the test's working directory.
  EXPECT_FALSE(std::filesystem::exists("relative"));
  Json bad_link = args(f.dir.path().string());
  bad_link["text"] = "not a link";
  EXPECT_EQ(add(bad_link), (Answer{false, not_whole}));
  nothing_written();
}

TEST_F(AddReceived, LeftOutPathsThatAreNotPlainAreRefusedWritingNothing) {
  std::filesystem::create_directories(f.dir / "in");
  // Each bad path follows a good one, so one bad entry must refuse the whole choice. The cases are
  // a path three names deep, a parent step, an empty name between slashes, a backslash and a
  // control character.
  for (const std::string bad : {"a/b/c", "..", "a//b", "a\\b", "a\u0007"}) {
    EXPECT_EQ(add(args((f.dir / "in").string(), {"fine", bad})), (Answer{false, std::string(choice::choice_refused)}))
        << bad;
  }
  nothing_written();
  EXPECT_FALSE(std::filesystem::exists(f.data_dir / ("download-" + ticket.coffer_id.to_hex() + ".lock")));
}

TEST_F(AddReceived, FoldersLumbrelKeepsForItselfAreRefused) {
  std::ofstream(f.dir / "a file") << "x";
  // The link's own name looks free for a folder, but it leads to a regular file, so it must be
  // refused like the file itself.
  std::filesystem::create_symlink(f.dir / "a file", f.dir / "to a file");
  const std::string data = f.data_dir.string();
  const std::string file = (f.dir / "a file").string();
  const std::string cannot_be_made = "Something on this computer failed (a folder or a file). Try again.";
  const std::pair<std::string, std::string> refused[] = {
      {data, data + " is Lumbrel's data folder, which only Lumbrel may use."},
      {data + "/inside", data + "/inside is inside Lumbrel's data folder, which only Lumbrel may use."},
      {file, cannot_be_made},
      {file + "/", cannot_be_made},
      {file + "/sub", cannot_be_made},
      {(f.dir / "to a file").string(), cannot_be_made},
  };
  for (const auto& [folder, words] : refused) {
    EXPECT_EQ(add(args(folder)), (Answer{false, words})) << folder;
  }
  // Refused before the coffer's lock file is made.
  EXPECT_FALSE(std::filesystem::exists(f.data_dir / ("download-" + ticket.coffer_id.to_hex() + ".lock")));
  nothing_written();
  // The refused folder inside the data folder must not have been made on the way, and the file
  // must not have been replaced by a folder.
  EXPECT_FALSE(std::filesystem::exists(f.data_dir / "inside"));
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

// Folders from the page that name something else than they show: refused
// with the family's words before a row, a lock, a secret or a folder is made.
TEST_F(AddReceived, BadFolderTextsAreRefusedBeforeAnythingIsWritten) {
  using namespace std::string_literals;
  const std::string in = (f.dir / "chosen").string();
  const std::string unusable(folder_name_unusable), not_full(not_a_full_path);
  // The `s` suffix keeps what follows the zero byte. As a plain literal, the first case would end
  // at the zero and become the good path `chosen`, testing nothing. Control characters get one
  // refusal, dot steps and relative paths the other.
  const std::pair<std::string, std::string> cases[] = {
      {in + "\0../../elsewhere"s, unusable},
      {in + "\0"s, unusable},
      {in + "\n", unusable},
      {in + "\x1b[0m", unusable},
      {in + "\x7f/x\x01", unusable},
      {in + "/../elsewhere", not_full},
      {in + "/./x", not_full},
      {"./chosen", not_full},
  };
  for (const auto& [folder, words] : cases) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(add(args(folder)), (Answer{false, words}));
    // The preview must refuse the same folder with the same words, so the page never shows a
    // folder that adding would then reject.
    EXPECT_EQ(call({{"text", *lumbrel_core::ticket::encode_ticket(ticket)}, {"parent", folder}}),
              (Answer{false, words}));
  }
  nothing_written();
  EXPECT_FALSE(std::filesystem::exists(f.data_dir / ("download-" + ticket.coffer_id.to_hex() + ".lock")));
  // `chosen` is what a path cut at the zero byte would name, and `elsewhere` is where the parent
  // steps would lead.
  EXPECT_FALSE(std::filesystem::exists(f.dir / "chosen"));
  EXPECT_FALSE(std::filesystem::exists(f.dir / "elsewhere"));

  // A direction mark is a name like others; in a refusal it is written out,
  // so the sentence cannot read reversed.
  const std::string data = f.data_dir.string();
  // Shown raw, `gpj.exe` after the mark would read as `exe.jpg`. The slash at the end of the
  // folder is dropped from the words.
  EXPECT_EQ(add(args(data + "/\u202egpj.exe/")),
            (Answer{false, data + "/\\u{202e}gpj.exe is inside Lumbrel's data folder, which only Lumbrel may use."}));
  nothing_written();
}

}  // namespace
}  // namespace lumbrel_app::receiving::commands
