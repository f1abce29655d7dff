// Clear FTP: vsftpd, ProFTPD and Pure-FTPd.
#include "conformance/ftp/targets_common.h"

ZUVEX_CONFORMANCE_TARGETS() {
    using namespace zuvex::ftpconformance;
    return {vsftpd("vsftpd", 2121, "ftp", "plain"), proftpd("proftpd", 2131, "ftp", "plain"),
            pureftpd("pureftpd", 2141, "ftp", "plain")};
}
