#include "net/cancel_wake.h"

#include <cerrno>
#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

#include "net/net_error.h"
#include "security/errors.h"

namespace zuvex {

CancelWake::CancelWake(CancelToken token) : _token(std::move(token)) {
    if (_token.never()) return;
    _fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_fd < 0) throw_net_error(errno, "Attente réseau impossible");
    // The counter is never read back: once written it stays readable for every later poll().
    _on_cancel = std::make_unique<CancelCallback>(_token, [fd = _fd] {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    });
}

CancelWake::~CancelWake() {
    _on_cancel.reset();
    if (_fd >= 0) ::close(_fd);
}

void CancelWake::check() const {
    if (_token.cancelled()) throw TransferCancelled();
}

}  // namespace zuvex
