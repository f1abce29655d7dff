#pragma once
// Errors of the FTP client core. FtpError is the base of the five kinds; the three classified
// 5xx replies are also the permanent classes of security/errors.h.
#include <string>
#include <vector>

#include "security/errors.h"

namespace zuvex {

// Rethrows the exception being handled, the same object, with `secrets` masked in its message
// when it carries one of ours (AppError, NetError). Call it from a catch block around a step whose
// errors may quote a server.
[[noreturn]] void rethrow_with_secrets_masked(const std::vector<std::string>& secrets);

ZUVEX_DECLARE_ERROR(FtpError);  // also: a reply line longer than the line limit

#define ZUVEX_DECLARE_FTP_ERROR(NAME)                                                   \
    class NAME : public FtpError {                                                      \
    public:                                                                             \
        explicit NAME(std::string message) : AppError(message), FtpError(message) {}    \
    }

ZUVEX_DECLARE_FTP_ERROR(FtpTransientError);    // 4xx
ZUVEX_DECLARE_FTP_ERROR(FtpPermanentError);    // 5xx
ZUVEX_DECLARE_FTP_ERROR(FtpReplyError);        // a reply class the step did not accept
ZUVEX_DECLARE_FTP_ERROR(FtpProtocolError);     // first character not 1-5; unusable PASV reply
ZUVEX_DECLARE_FTP_ERROR(FtpConnectionClosed);  // end of stream while a reply was awaited

class FtpStorageQuotaError : public StorageQuotaError, public FtpPermanentError {
public:
    explicit FtpStorageQuotaError(std::string message)
        : AppError(message), StorageQuotaError(message), FtpPermanentError(message) {}
};

class FtpPermissionDeniedError : public PermissionDeniedError, public FtpPermanentError {
public:
    explicit FtpPermissionDeniedError(std::string message)
        : AppError(message), PermissionDeniedError(message), FtpPermanentError(message) {}
};

class FtpNotFoundError : public RemoteNotFoundError, public FtpPermanentError {
public:
    explicit FtpNotFoundError(std::string message)
        : AppError(message), RemoteNotFoundError(message), FtpPermanentError(message) {}
};

}  // namespace zuvex
