/*
 * Waits on a future that the picker's callback fills through a promise, shared because
 * std::function needs a copyable callable.
 */
#include "platform/shell/services.hpp"

#include <future>
#include <memory>

namespace platform::shell {

PickAnswer pick_blocking(Dialogs& dialogs, PickRequest request) {
  auto p = std::make_shared<std::promise<PickAnswer>>();
  auto fut = p->get_future();
  dialogs.pick(std::move(request), [p](PickAnswer a) { p->set_value(std::move(a)); });
  return fut.get();
}

}  // namespace platform::shell
