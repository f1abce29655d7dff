// Explicit FTPS (AUTH TLS): vsftpd requiring TLS session reuse on data connections, ProFTPD.
#include "conformance/ftp/targets_common.h"

ZUVEX_CONFORMANCE_TARGETS() {
    using namespace zuvex::ftpconformance;
    return {vsftpd("vsftpd_reuse", 2122, "ftps_explicit", "auto"), proftpd("proftpd", 2131, "ftps_explicit", "auto")};
}
