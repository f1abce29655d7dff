#pragma once
// Words shared by the queue's lists.
#include <QString>

#include "engine/transfer_types.h"

namespace zuvex {

// "<<--" for a download, "-->>" for an upload.
inline QString direction_arrow(Direction direction) {
    return direction == Direction::download ? QStringLiteral("<<--") : QStringLiteral("-->>");
}

}  // namespace zuvex
