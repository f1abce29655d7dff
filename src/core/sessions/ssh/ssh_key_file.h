#pragma once
// Private key files for SSH log-in: the OpenSSH format ("BEGIN OPENSSH PRIVATE KEY") and PEM
// (PKCS#1, SEC1, PKCS#8), plain or protected by a passphrase; Ed25519, ECDSA (P-256, P-384,
// P-521) and RSA keys (which sign with rsa-sha2-256/512, never SHA-1: see ssh_transport.cpp).
//
// A file is refused, as OpenSSH's client refuses it, when its owner is the current user and
// group or others may access it ("chmod 600" is what OpenSSH asks for too).
//
// Every message names the file and never shows a byte of the key or the passphrase.
#include <string>

#include <libssh/libssh.h>

#include "security/errors.h"

namespace zuvex {

enum class KeyFileProblem {
    unreadable,         // missing, not a regular file, access refused, too large
    loose_permissions,  // readable by others (refused, as OpenSSH does)
    public_key,         // a public key where the private one is expected
    not_a_key,          // neither OpenSSH nor PEM private key, or truncated / damaged
    needs_passphrase,   // protected, and the site holds no passphrase
    wrong_passphrase,   // the passphrase does not open it (or the protected part is damaged)
    unsupported_type,   // DSA, security-key (sk-*) or unknown key types
};

// A key file that cannot serve for the log-in. Permanent: the site must be corrected.
class KeyFileError : public PermissionDeniedError {
public:
    KeyFileError(KeyFileProblem problem, std::string message)
        : AppError(message), PermissionDeniedError(std::move(message)), _problem(problem) {}
    KeyFileProblem problem() const noexcept { return _problem; }

private:
    KeyFileProblem _problem;
};

// A decrypted private key; freed (and its key material cleared by libssh/OpenSSL) with it.
class SshPrivateKey {
public:
    explicit SshPrivateKey(ssh_key key) noexcept : _key(key) {}
    SshPrivateKey(SshPrivateKey&& other) noexcept : _key(other._key) { other._key = nullptr; }
    SshPrivateKey& operator=(SshPrivateKey&&) = delete;
    SshPrivateKey(const SshPrivateKey&) = delete;
    ~SshPrivateKey() { ssh_key_free(_key); }

    ssh_key native() const noexcept { return _key; }
    // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
    std::string type_name() const;

private:
    ssh_key _key;
};

// "~/…" written in a site means the user's home folder.
std::string expand_home(const std::string& file);

// Reads and, when protected, decrypts `file` (after expand_home) with `passphrase` (may be
// empty). Raises KeyFileError.
[[nodiscard]] SshPrivateKey load_private_key(const std::string& file, const std::string& passphrase);

}  // namespace zuvex
