#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "security/errors.h"
#include "sessions/session_errors.h"

namespace zuvex {
namespace {

template <class Error>
bool permanent(const char* message = "x") {
    return is_permanent(Error(message));
}

TEST(IsPermanent, ThePermanentClassesAndTheirSubclasses) {
    EXPECT_TRUE(permanent<SecurityError>());
    EXPECT_TRUE(permanent<StorageQuotaError>());
    EXPECT_TRUE(permanent<PermissionDeniedError>());
    EXPECT_TRUE(permanent<ProxyAuthError>());
    EXPECT_TRUE(permanent<ClockSkewError>());
    EXPECT_TRUE(permanent<TlsVerificationError>());
    EXPECT_TRUE(is_permanent(CertificateMismatch("tls:h:21", "AA", "BB")));
    EXPECT_TRUE(permanent<LocalFileError>());
    EXPECT_TRUE(permanent<TargetBusyError>());
    EXPECT_TRUE(permanent<FtpStorageQuotaError>());
    EXPECT_TRUE(permanent<FtpPermissionDeniedError>());
    EXPECT_TRUE(permanent<RemoteNotFoundError>());
    EXPECT_TRUE(permanent<FtpNotFoundError>());
}

TEST(IsPermanent, AMissingRemotePathIsPermanentInEveryProtocolsWords) {
    // How the SSH family reports it: the system error "no such file or directory".
    const std::system_error sftp(std::make_error_code(std::errc::no_such_file_or_directory), "No such file");
    EXPECT_TRUE(is_permanent(sftp));
    EXPECT_TRUE(is_remote_not_found(sftp));
    EXPECT_TRUE(is_remote_not_found(FtpNotFoundError("550 x: No such file or directory")));
    EXPECT_TRUE(is_remote_not_found(RemoteNotFoundError("x")));
    // A local file's absence is no word of the server's.
    const std::filesystem::filesystem_error local("x", std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_FALSE(is_remote_not_found(local));
    EXPECT_FALSE(is_remote_not_found(FtpPermanentError("550 Failed to open file.")));
    EXPECT_FALSE(is_remote_not_found(std::system_error(std::make_error_code(std::errc::permission_denied))));
}

TEST(IsPermanent, EverythingElseIsRetried) {
    EXPECT_FALSE(permanent<ZuvexError>());
    EXPECT_FALSE(permanent<TooManyConnections>());
    EXPECT_FALSE(is_permanent(TransferCancelled()));
    EXPECT_FALSE(permanent<FtpError>());
    EXPECT_FALSE(permanent<FtpTransientError>());
    EXPECT_FALSE(permanent<FtpPermanentError>());  // a 5xx reply that is neither quota nor access
    EXPECT_FALSE(permanent<FtpProtocolError>());
    EXPECT_FALSE(permanent<FtpConnectionClosed>());
    EXPECT_FALSE(is_permanent(std::runtime_error("x")));
    EXPECT_FALSE(is_permanent(std::system_error(std::make_error_code(std::errc::connection_refused))));
}

TEST(ErrorClasses, SixPermanentClassesAreUnrelated) {
    // A StorageQuotaError is not a SecurityError: handlers of one never see the other.
    const auto caught_as_security = [](auto&& raise) {
        try {
            raise();
        } catch (const SecurityError&) {
            return true;
        } catch (const std::exception&) {
        }
        return false;
    };
    EXPECT_TRUE(caught_as_security([] { throw SecurityError("a"); }));
    EXPECT_FALSE(caught_as_security([] { throw StorageQuotaError("a"); }));
    EXPECT_FALSE(caught_as_security([] { throw PermissionDeniedError("a"); }));
    EXPECT_FALSE(caught_as_security([] { throw ProxyAuthError("a"); }));
    EXPECT_FALSE(caught_as_security([] { throw ClockSkewError("a"); }));
    EXPECT_FALSE(caught_as_security([] { throw TlsVerificationError("a"); }));
}

// Classes with two bases are caught by a handler of either base, and by std::exception, with
// one message.
template <class Base, class Error>
std::string caught_message(const Error& error) {
    try {
        throw error;
    } catch (const Base& caught) {
        return caught.what();
    } catch (...) {
        return "<not caught>";
    }
}

TEST(ErrorClasses, TwoBaseClassesAreCaughtByEitherBase) {
    const CertificateMismatch mismatch("tls:h:990", "AA:BB", "CC:DD");
    const std::string changed =
        "ALERTE SÉCURITÉ : l'empreinte tls du serveur a changé !\nConnue : AA:BB\nReçue : CC:DD\n"
        "Connexion refusée (possible attaque MITM).";
    EXPECT_EQ(caught_message<TlsVerificationError>(mismatch), changed);
    EXPECT_EQ(caught_message<ZuvexError>(mismatch), changed);
    EXPECT_EQ(caught_message<AppError>(mismatch), changed);
    EXPECT_EQ(caught_message<std::exception>(mismatch), changed);

    const FtpStorageQuotaError quota("552 Quota dépassé");
    EXPECT_EQ(caught_message<StorageQuotaError>(quota), "552 Quota dépassé");
    EXPECT_EQ(caught_message<FtpPermanentError>(quota), "552 Quota dépassé");
    EXPECT_EQ(caught_message<FtpError>(quota), "552 Quota dépassé");
    EXPECT_EQ(caught_message<std::exception>(quota), "552 Quota dépassé");

    const FtpPermissionDeniedError denied("550 Permission denied");
    EXPECT_EQ(caught_message<PermissionDeniedError>(denied), "550 Permission denied");
    EXPECT_EQ(caught_message<FtpPermanentError>(denied), "550 Permission denied");
    EXPECT_EQ(caught_message<std::exception>(denied), "550 Permission denied");
}

TEST(ErrorClasses, CancellationCarriesItsDefaultMessage) {
    EXPECT_STREQ(TransferCancelled().what(), "Transfert annulé");
    EXPECT_EQ(caught_message<ZuvexError>(TransferCancelled()), "Transfert annulé");
}

}  // namespace
}  // namespace zuvex
