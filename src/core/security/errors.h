#pragma once
// Failures of the program. Each class carries its French message (what()).
//
// Every class derives *virtually* from AppError, so a class with two bases (CertificateMismatch,
// FtpStorageQuotaError, FtpPermissionDeniedError) has one message and is caught by a handler of
// either base, and by `catch (const std::exception&)` without ambiguity.
//
// The permanent classes below are never retried by the engine; is_permanent() is the one place
// that knows which failures end a transfer at once.

#include <exception>
#include <string>
#include <vector>

namespace zuvex {

class AppError : public std::exception {
public:
    explicit AppError(std::string message) : _message(std::move(message)) {}
    const char* what() const noexcept override { return _message.c_str(); }
    const std::string& message() const noexcept { return _message; }
    // Passes the message through the log's redaction with `secrets`. For errors that quote a
    // server: they are raised deep in a protocol, far from the session's passwords, and a server
    // may echo one ("530 Password 'xyz' rejected").
    void mask_secrets(const std::vector<std::string>& secrets);

private:
    std::string _message;
};

// Defines `class NAME : public virtual AppError` with a message constructor.
#define ZUVEX_DECLARE_ERROR(NAME)                                             \
    class NAME : public virtual AppError {                                    \
    public:                                                                   \
        explicit NAME(std::string message) : AppError(std::move(message)) {}  \
    }

// A guard rejected an input (control character, bad host, path traversal, unsafe XML, unsafe
// passive address or redirect, over-long SOCKS5 host name).
ZUVEX_DECLARE_ERROR(SecurityError);
// The destination is full or over quota.
ZUVEX_DECLARE_ERROR(StorageQuotaError);
// Access refused (log-in, read, write, lock).
ZUVEX_DECLARE_ERROR(PermissionDeniedError);
// The proxy refused the method or the credentials.
ZUVEX_DECLARE_ERROR(ProxyAuthError);
// The local clock is too far from the server's for signed requests.
ZUVEX_DECLARE_ERROR(ClockSkewError);
// TLS negotiation or certificate validation failed.
ZUVEX_DECLARE_ERROR(TlsVerificationError);
// A local file or folder cannot be read, written or created (missing, not a folder, a failing
// disk): trying again moments later meets the same disk.
ZUVEX_DECLARE_ERROR(LocalFileError);
// Another transfer of this program is writing the same target: two writers would interleave
// their bytes in one file.
ZUVEX_DECLARE_ERROR(TargetBusyError);
// The server says the file or folder does not exist (an FTP 550 "No such file", SFTP's
// NO_SUCH_FILE, a missing folder over SCP): asking again finds it just as missing.
ZUVEX_DECLARE_ERROR(RemoteNotFoundError);

// General error of the session layer and the engine. Retried by the engine unless cancelled.
ZUVEX_DECLARE_ERROR(ZuvexError);

// The server refused one more connection (421, or a reply saying there are too many).
class TooManyConnections : public ZuvexError {
public:
    explicit TooManyConnections(std::string message)
        : AppError(message), ZuvexError(std::move(message)) {}
};

// The certificate or SSH host key of a known server changed. Permanent. Carries what the window
// needs to show the change and, if the user accepts it, pin the new key: the trust key
// ("tls:HOST:PORT" or "ssh:HOST:PORT") and both fingerprints.
class CertificateMismatch : public TlsVerificationError, public ZuvexError {
public:
    CertificateMismatch(std::string trust_key, std::string pinned, std::string presented);

    const std::string& trust_key() const noexcept { return _trust_key; }
    const std::string& pinned() const noexcept { return _pinned; }
    const std::string& presented() const noexcept { return _presented; }

private:
    std::string _trust_key;
    std::string _pinned;
    std::string _presented;
};

// The engine's cancellation ("Transfert annulé"). A ZuvexError, but never retried.
class TransferCancelled : public ZuvexError {
public:
    explicit TransferCancelled(std::string message = "Transfert annulé")
        : AppError(message), ZuvexError(std::move(message)) {}
};

// True for the failures that end a transfer at once: the nine classes above, CertificateMismatch
// (which is a TlsVerificationError) and a system error "no such file or directory" (how the SSH
// family reports a missing remote path).
bool is_permanent(const std::exception& error) noexcept;

// True when the server said the path does not exist: RemoteNotFoundError, or the SSH family's
// system error "no such file or directory".
bool is_remote_not_found(const std::exception& error) noexcept;

}  // namespace zuvex
