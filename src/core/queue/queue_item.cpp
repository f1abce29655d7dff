/*
 * Seeds an item's first snapshot from its request, and rebuilds a current request from both.
 */
#include "queue/queue_item.h"

namespace zuvex {

namespace {

std::shared_ptr<const ItemSnapshot> first_snapshot(const TransferRequest& request) {
    auto first = std::make_shared<ItemSnapshot>();
    first->direction = request.direction;
    first->local_path = request.local_path;
    first->remote_path = request.remote_path;
    first->size = request.size;
    return first;
}

}  // namespace

// Members initialise in declaration order: site and direction are copied before the move, and
// _snapshot reads _request after it.
QueueItem::QueueItem(TransferRequest request)
    : site(request.site), direction(request.direction), _request(std::move(request)),
      _snapshot(first_snapshot(_request)) {}

TransferRequest QueueItem::request() const {
    TransferRequest now = _request;
    // A single load, so both paths and the size belong to one moment.
    const auto current = snapshot();
    now.local_path = current->local_path;
    now.remote_path = current->remote_path;
    now.size = current->size;
    return now;
}

}  // namespace zuvex
