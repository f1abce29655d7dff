#pragma once
// Errors of the FTP client core. FtpError is the base of the five kinds; the two classified
// 5xx replies are also the permanent classes of security/errors.h.
#include "security/errors.h"

namespace zuvex {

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

}  // namespace zuvex
