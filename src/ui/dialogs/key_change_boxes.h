#pragma once
// A server whose certificate or SSH host key changed since it was pinned: the connection was
// refused before any password went out. The first box says so with both fingerprints and closes by
// default; trusting the new key takes a second, explicit confirmation whose default is to cancel,
// so that no single careless click or Enter replaces a pin.
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <QString>

class QWidget;

namespace zuvex {

struct KeyChange {
    std::string trust_key;  // "tls:HOST:PORT" or "ssh:HOST:PORT"
    std::string pinned;
    std::string presented;
};

// The change a failed connection reports, if that is why it failed.
std::optional<KeyChange> key_change_of(std::exception_ptr error);

// Shows the change (window-modal, no nested event loop); `on_trust` runs on the GUI thread once the
// user confirmed, twice, that the new key is the server's.
void show_key_change(QWidget* parent, const QString& host, const KeyChange& change, std::function<void()> on_trust);

}  // namespace zuvex
