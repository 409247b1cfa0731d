// Scenarios that every blob store must pass alike, whatever keeps its blobs:
// each one drives a fresh store only through its client and checks the
// answers with GoogleTest assertions.
//
// A store's test instantiates them with its own factory:
//
//   class MemScenarios : public ::testing::TestWithParam<store::testing::Scenario> {};
//   TEST_P(MemScenarios, Passes) { store::testing::run_scenario(GetParam(), runtime, factory); }
//   INSTANTIATE_TEST_SUITE_P(Shared, MemScenarios,
//                            ::testing::ValuesIn(store::testing::shared_scenarios()),
//                            store::testing::scenario_name);
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"
#include "quay-blobs/api/client.hpp"

namespace quay_blobs::store::testing {

// A store made for one scenario: its client, and whatever must live as long
// as the store is used (a store handle, a folder).
struct StoreUnderTest {
  api::BlobStoreClient client;
  std::shared_ptr<void> keep_alive;
};

// Makes a fresh, empty store; called on one of the runtime's workers.
using StoreFactory = std::function<asio::awaitable<StoreUnderTest>()>;

struct Scenario {
  std::string name;
  // `scratch` is an empty folder for files the scenario reads or writes.
  std::function<asio::awaitable<void>(api::BlobStoreClient client, std::filesystem::path scratch)> run;
};

const std::vector<Scenario>& shared_scenarios();

// Runs `scenario` against a store from `factory` on `runtime`, with a fresh
// scratch folder that is removed afterwards.
void run_scenario(const Scenario& scenario, platform::runtime::Runtime& runtime, const StoreFactory& factory);

// The test name of a scenario, for INSTANTIATE_TEST_SUITE_P.
std::string scenario_name(const ::testing::TestParamInfo<Scenario>& info);

}  // namespace quay_blobs::store::testing
