#pragma once
// The FTP family's conformance targets: one per real server and TLS mode.
#include <memory>
#include <string>

#include "conformance/conformance.h"
#include "sessions/ftp/ftp_session.h"

namespace zuvex::ftpconformance {

inline conformance::ConformanceTarget ftp_target(std::string name, int port, std::string protocol, std::string encryption) {
    conformance::ConformanceTarget t;
    t.name = std::move(name);
    t.site.protocol = std::move(protocol);
    t.site.encryption = std::move(encryption);
    t.site.host = "127.0.0.1";
    t.site.port = port;
    t.site.user = "tuser";
    t.site.password = "tpass";
    t.construct = [](const Site& site, const conformance::ConformanceEnv& env) {
        return std::make_unique<FtpSession>(site, env.tuning, env.log, env.trust);
    };
    // A STOR at offset 0 truncates the file on every server tried (vsftpd, ProFTPD, Pure-FTPd,
    // pyftpdlib), even after "REST 0": the head of a file can only be written first.
    const std::string head_first = "STOR at offset 0 truncates the file on FTP servers, even after REST 0";
    t.known_failures["WriteAtOffset"] = head_first;
    t.caps.server_key = t.site.protocol == "ftp" && t.site.encryption == "plain" ? "" : "tls";
    t.caps.mtime = true;
    t.caps.chmod = true;
    t.caps.rename_over_existing = true;
    return t;
}

// vsftpd: REST + STOR writes in place (holes included); no MFMT.
inline conformance::ConformanceTarget vsftpd(std::string name, int port, std::string protocol, std::string encryption) {
    conformance::ConformanceTarget t = ftp_target(std::move(name), port, std::move(protocol), std::move(encryption));
    t.caps.sparse_upload = true;
    t.caps.parallel_write = true;
    t.known_failures["SparseUpload"] = "writes \"abc\" at offset 0 last: STOR at offset 0 truncates";
    t.known_failures["ParallelWrites"] = "the worker writing at offset 0 truncates the others' ranges (STOR)";
    return t;
}

// ProFTPD: REST + STOR in place up to the current end ("554 REST: invalid" beyond it), MFMT.
inline conformance::ConformanceTarget proftpd(std::string name, int port, std::string protocol, std::string encryption) {
    conformance::ConformanceTarget t = ftp_target(std::move(name), port, std::move(protocol), std::move(encryption));
    t.caps.set_mtime = true;
    return t;
}

// Pure-FTPd truncates a file at the REST offset of a STOR: no writes at an offset.
inline conformance::ConformanceTarget pureftpd(std::string name, int port, std::string protocol, std::string encryption) {
    conformance::ConformanceTarget t = ftp_target(std::move(name), port, std::move(protocol), std::move(encryption));
    t.caps.write_at_offset = false;
    t.caps.set_mtime = true;
    t.known_failures["AwkwardFileNames/trailing_blank"] = "Pure-FTPd drops trailing blanks of names";
    t.known_failures["AwkwardFolderNames/trailing_blank"] = "Pure-FTPd drops trailing blanks of names";
    return t;
}

}  // namespace zuvex::ftpconformance
