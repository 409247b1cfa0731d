// The Secret Service store against a session bus that takes the connection
// and never says a word: every call must end, with the store's failure,
// instead of waiting for ever on the pool thread that made it.
#include "platform/secrets/secret_service_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/gio/testing/silent_bus.hpp"

namespace platform::secrets {
namespace {

using namespace std::chrono_literals;

using platform::gio::testing::SilentBus;

// `call`'s error, or nullopt when it did not end within `limit` (the
// thread is then left behind: it cannot be stopped).
std::optional<CredentialError> error_within(std::function<std::optional<CredentialError>()> call,
                                            std::chrono::seconds limit) {
  auto done = std::make_shared<std::promise<std::optional<CredentialError>>>();
  auto ended = done->get_future();
  std::thread([done, call = std::move(call)] { done->set_value(call()); }).detach();
  if (ended.wait_for(limit) != std::future_status::ready) return std::nullopt;
  auto error = ended.get();
  if (!error) return CredentialError{CredentialErrorKind::Other, "the call succeeded"};
  return error;
}

TEST(SecretServiceStore, ACallToABusThatNeverAnswersEndsWithTheStoresFailure) {
  SilentBus bus;
  ASSERT_TRUE(bus.ok());
  // This test program talks to no other bus.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  auto store = std::make_shared<SecretServiceStore>(300ms);
  const CredentialId id{"lumbrel", "node-key"};
  const std::uint8_t bytes[] = {1, 2, 3};
  const std::function<std::optional<CredentialError>()> calls[] = {
      [store, id] {
        auto r = store->get_secret(id);
        return r ? std::nullopt : std::optional(r.error());
      },
      [store, id, bytes] {
        auto r = store->set_secret(id, bytes);
        return r ? std::nullopt : std::optional(r.error());
      },
      [store, id] {
        auto r = store->delete_credential(id);
        return r ? std::nullopt : std::optional(r.error());
      },
  };
  for (const auto& call : calls) {
    const auto error = error_within(call, 60s);
    ASSERT_TRUE(error) << "the call still waits for the bus";
    EXPECT_EQ(error->kind, CredentialErrorKind::PlatformFailure) << error->text;
    EXPECT_EQ(error->text, "no answer within 300 ms");
  }
}

}  // namespace
}  // namespace platform::secrets
