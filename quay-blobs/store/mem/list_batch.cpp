// Listing the store's blobs from a snapshot, and batches: a temporary-tag
// scope that lives while the client keeps the batch's update stream open.
#include "platform/log/log.hpp"
#include "quay-blobs/store/mem/mem.hpp"
#include "quay-blobs/store/mem/tasks.hpp"

namespace quay_blobs::store::mem {

asio::awaitable<MemTaskResult> mem_list_blobs_task(std::vector<Hash> snapshot, api::ListMsg msg) {
  for (const Hash& hash : snapshot) {
    protocol::ListItem item(hash);
    auto sent = co_await msg.reply.send(std::move(item));
    if (!sent) break;
  }
  co_return task_result::Unit{};
}

asio::awaitable<MemTaskResult> mem_batch_task(api::BatchMsg msg, protocol::Scope scope,
                                              std::shared_ptr<util::TempTagScope> table) {
  LOG_TRACE(log_target, "created scope " + std::to_string(scope));
  if (auto answered = std::move(msg.reply).send(scope); !answered) {
    LOG_ERROR(log_target, "batch failed: the batch's client is gone before it got its scope");
    co_return task_result::Scope{scope};
  }
  while (auto message = co_await msg.updates.recv()) {
    if (const auto* drop = std::get_if<protocol::batch::DropTempTag>(&*message)) {
      util::temp_tag_scope_on_drop(*table, drop->value);
    }
  }
  co_return task_result::Scope{scope};
}

}  // namespace quay_blobs::store::mem
