// Implicit FTPS (TLS from the first byte): vsftpd and ProFTPD.
#include "conformance/ftp/targets_common.h"

ZUVEX_CONFORMANCE_TARGETS() {
    using namespace zuvex::ftpconformance;
    return {vsftpd("vsftpd", 9990, "ftps_implicit", "auto"), proftpd("proftpd", 9991, "ftps_implicit", "auto")};
}
