// What vsftpd, ProFTPD and Pure-FTPd really answer when an upload or a download cannot be done,
// and the class each answer becomes: a folder without write permission, a file the user may not
// read, a missing file, a full disk (a small tmpfs mounted inside the server's root; the suite
// runs as root). Permission denied and a full storage end a transfer at once; a missing file and
// the servers' unexplained write failures stay retryable.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "protocol/ftp/ftp_test_support.h"
#include "security/errors.h"
#include "sessions/ftp/ftp_session.h"
#include "sessions/session_errors.h"

namespace zuvex {
namespace {

using namespace ftptest;
namespace fs = std::filesystem;

enum class Kind { none, permission_denied, storage_full, not_found, transient, permanent, other };

std::string kind_name(Kind kind) {
    switch (kind) {
    case Kind::none: return "no error";
    case Kind::permission_denied: return "FtpPermissionDeniedError";
    case Kind::storage_full: return "FtpStorageQuotaError";
    case Kind::not_found: return "FtpNotFoundError";
    case Kind::transient: return "FtpTransientError";
    case Kind::permanent: return "FtpPermanentError";
    case Kind::other: return "another error";
    }
    return "?";
}

struct Outcome {
    Kind kind = Kind::none;
    std::string first_line;  // of the message (Pure-FTPd adds lines with timings)
    bool permanent = false;  // as the engine sees it
};

Outcome outcome_of(const std::function<void()>& action) {
    Outcome out;
    try {
        action();
        return out;
    } catch (const std::exception& e) {
        const std::string text = e.what();
        out.first_line = text.substr(0, text.find('\n'));
        out.permanent = is_permanent(e);
        if (dynamic_cast<const FtpPermissionDeniedError*>(&e) != nullptr) {
            out.kind = Kind::permission_denied;
        } else if (dynamic_cast<const FtpStorageQuotaError*>(&e) != nullptr) {
            out.kind = Kind::storage_full;
        } else if (dynamic_cast<const FtpNotFoundError*>(&e) != nullptr) {
            out.kind = Kind::not_found;
        } else if (dynamic_cast<const FtpTransientError*>(&e) != nullptr) {
            out.kind = Kind::transient;
        } else if (dynamic_cast<const FtpPermanentError*>(&e) != nullptr) {
            out.kind = Kind::permanent;
        } else {
            out.kind = Kind::other;
        }
    }
    return out;
}

// A tmpfs of `kib` KiB owned by tuser, mounted for the life of the object.
class SmallDisk {
public:
    SmallDisk(const fs::path& where, int kib) : _where(where) {
        fs::create_directories(where);
        const passwd* user = ::getpwnam("tuser");
        if (user == nullptr) throw std::runtime_error("no tuser account");
        const std::string options = fmt::format("size={}k,mode=0755,uid={},gid={}", kib, user->pw_uid, user->pw_gid);
        if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            throw std::runtime_error(fmt::format("mount tmpfs on {}: {}", where.string(), std::strerror(errno)));
        }
    }
    ~SmallDisk() { ::umount2(_where.c_str(), MNT_DETACH); }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Fills every byte left (as root: the server's user gets nothing more).
    void fill() const {
        std::ofstream filler(_where / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size())) {
        }
    }

private:
    fs::path _where;
};

void own_by(const fs::path& path, const char* user_name) {
    const passwd* user = ::getpwnam(user_name);
    ASSERT_NE(user, nullptr);
    ASSERT_EQ(::chown(path.c_str(), user->pw_uid, user->pw_gid), 0) << path;
}

struct Expected {
    Kind kind;
    std::string reply;  // first line; "{}" stands for the remote path the command named
};

// What a server may answer: one reply, or, where its answer depends on timing, any of a few.
using Answers = std::vector<Expected>;

struct RefusalCase {
    std::string name;
    Site site;
    fs::path root;  // the server's root folder on this machine
    Answers read_only_folder, resume_into_read_only_folder, unreadable_file, missing_file, onto_full_disk,
        filling_the_disk;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class ServerRefusal : public ::testing::TestWithParam<RefusalCase> {
protected:
    void SetUp() override {
        const RefusalCase& c = GetParam();
        _dir = unique_name("refusal");
        _local = c.root / _dir;
        fs::create_directories(_local / "ro");
        own_by(_local, "tuser");
        std::ofstream(_local / "ro" / "existing.bin") << "0123456789";
        std::ofstream(_local / "locked.bin") << "secret";
        fs::permissions(_local / "locked.bin", fs::perms::owner_read | fs::perms::owner_write);
        _full = std::make_unique<SmallDisk>(_local / "full", 256);
        _full->fill();
        _filling = std::make_unique<SmallDisk>(_local / "filling", 256);
    }
    void TearDown() override {
        _full.reset();
        _filling.reset();
        fs::remove_all(_local);
    }

    std::string remote(const std::string& name) const { return "/" + _dir + "/" + name; }

    // The outcome of a whole upload: open, write, close.
    static Outcome upload_outcome(FtpSession& session, const std::string& path, std::size_t size, WriteOptions options = {}) {
        return outcome_of([&] { upload(session, path, pattern_bytes(size, 5), options); });
    }

    std::string _dir;
    fs::path _local;
    std::unique_ptr<SmallDisk> _full;
    std::unique_ptr<SmallDisk> _filling;
};

void expect_outcome(const Outcome& got, const Answers& answers, const std::string& path, const LogCapture& log) {
    // The answer whose reply the server gave, else the first (for the failure message).
    const Expected* want = &answers.front();
    for (const Expected& answer : answers) {
        if (got.first_line == fmt::format(fmt::runtime(answer.reply), path)) want = &answer;
    }
    EXPECT_EQ(got.first_line, fmt::format(fmt::runtime(want->reply), path)) << log.dump();
    EXPECT_EQ(kind_name(got.kind), kind_name(want->kind)) << got.first_line;
    const bool ends_at_once =
        want->kind == Kind::permission_denied || want->kind == Kind::storage_full || want->kind == Kind::not_found;
    EXPECT_EQ(got.permanent, ends_at_once) << got.first_line;
}

TEST_P(ServerRefusal, RepliesAndTheirClasses) {
    const RefusalCase& c = GetParam();
    LogCapture log;
    FtpSession session(c.site, tuning(), log.fn());
    session.connect();
    // After each refusal the same session serves the next request: the refusal's reply was read.
    auto still_usable = [&] {
        EXPECT_FALSE(session.broken) << log.dump();
        EXPECT_NO_THROW(session.noop()) << log.dump();
    };

    const std::string ro = remote("ro/up.bin");
    expect_outcome(upload_outcome(session, ro, 100000), c.read_only_folder, ro, log);
    still_usable();

    const std::string existing = remote("ro/existing.bin");
    expect_outcome(upload_outcome(session, existing, 100000, {.offset = 4, .truncate = false}),
                   c.resume_into_read_only_folder, existing, log);
    still_usable();

    const std::string locked = remote("locked.bin");
    expect_outcome(outcome_of([&] { (void)download(session, locked); }), c.unreadable_file, locked, log);
    still_usable();

    const std::string missing = remote("missing.bin");
    expect_outcome(outcome_of([&] { (void)download(session, missing); }), c.missing_file, missing, log);
    still_usable();

    const std::string onto_full = remote("full/up.bin");
    expect_outcome(upload_outcome(session, onto_full, 1 << 20), c.onto_full_disk, onto_full, log);
    still_usable();

    const std::string filling = remote("filling/up.bin");
    expect_outcome(upload_outcome(session, filling, 3 << 20), c.filling_the_disk, filling, log);
    still_usable();
}

fs::path tuser_home() {
    const passwd* user = ::getpwnam("tuser");
    return user != nullptr ? fs::path(user->pw_dir) : fs::path("/home/tuser");
}

std::vector<RefusalCase> refusal_cases() {
    const fs::path vsftpd_root = run_dir() / "ftproot" / "vsftpd";
    const fs::path proftpd_root = run_dir() / "ftproot" / "proftpd";
    // vsftpd says the same "550 Failed to open file." of a file it may not read and of a missing
    // one, and never says why a write failed: only its 553 is classified.
    const RefusalCase vsftpd{"vsftpd", site_for(2121), vsftpd_root,
                             {{Kind::permission_denied, "553 Could not create file."}},
                             {{Kind::permission_denied, "553 Could not create file."}},
                             {{Kind::permanent, "550 Failed to open file."}},
                             {{Kind::permanent, "550 Failed to open file."}},
                             {{Kind::transient, "451 Failure writing to local file."}},
                             {{Kind::transient, "451 Failure writing to local file."}}};
    // ProFTPD names the cause; a disk that fills up during the upload is "No space left on
    // device" or, when a write was cut short, an unexplained "Input/output error".
    const RefusalCase proftpd{"proftpd", site_for(2131), proftpd_root,
                              {{Kind::permission_denied, "550 {}: Permission denied"}},
                              {{Kind::permission_denied, "550 {}: Permission denied"}},
                              {{Kind::permission_denied, "550 {}: Permission denied"}},
                              {{Kind::not_found, "550 {}: No such file or directory"}},
                              {{Kind::storage_full, "452 Transfer aborted. No space left on device"}},
                              {{Kind::storage_full, "452 Transfer aborted. No space left on device"},
                               {Kind::transient, "451 Transfer aborted. Input/output error"}}};
    const RefusalCase pureftpd{"pureftpd", site_for(2141), tuser_home(),
                               {{Kind::permission_denied, "553 Can't open that file: Permission denied"}},
                               {{Kind::permission_denied, "553 Rename/move failure: Permission denied"}},
                               {{Kind::permission_denied, "550 Can't open {}: Permission denied"}},
                               {{Kind::not_found, "550 Can't open {}: No such file or directory"}},
                               {{Kind::transient, "451-Error during write to file"}},
                               {{Kind::transient, "451-Error during write to file"}}};
    std::vector<RefusalCase> out;
    for (RefusalCase c : {vsftpd, proftpd, pureftpd}) {
        out.push_back(c);
        // The same over TLS: a refused upload whose data connection the server cuts is read
        // through the TLS layer.
        c.name += "_tls";
        c.site.protocol = "ftps_explicit";
        if (c.site.port == 2121) c.site.port = 2122;
        out.push_back(c);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Ftp, ServerRefusal, ::testing::ValuesIn(refusal_cases()),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zuvex
