#pragma once
// What lets a blocking socket wait end at once on cancellation: an eventfd that turns readable
// when its token is cancelled, polled beside the socket. One per connection (none is made for a
// token that nothing can cancel).
#include "util/cancellation.h"

namespace zuvex {

class CancelWake {
public:
    // NetError "trop de fichiers ouverts" when no eventfd is left.
    explicit CancelWake(CancelToken token);
    ~CancelWake();
    CancelWake(const CancelWake&) = delete;
    CancelWake& operator=(const CancelWake&) = delete;

    // Readable once cancelled; -1 when the token can never be cancelled.
    int fd() const noexcept { return _fd; }
    const CancelToken& token() const noexcept { return _token; }
    // Raises TransferCancelled when the token is cancelled.
    void check() const;

private:
    CancelToken _token;
    int _fd = -1;
    std::unique_ptr<CancelCallback> _on_cancel;  // dropped before the eventfd closes
};

}  // namespace zuvex
