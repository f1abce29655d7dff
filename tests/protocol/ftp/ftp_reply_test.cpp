// Reply framing, parsing and classification of the FTP control layer.
#include <gtest/gtest.h>

#include <deque>

#include "security/errors.h"
#include "sessions/ftp/ftp_reply.h"
#include "sessions/ftp/ftp_text.h"

namespace zuvex {
namespace {

// A byte stream that hands out canned chunks, one per read.
class ChunkStream final : public ByteStream {
public:
    // Each string is one network packet as the reader would see it, which lets a test choose
    // exactly where a line is cut.
    explicit ChunkStream(std::deque<std::string> chunks) : _chunks(std::move(chunks)) {}
    std::size_t read_some(std::span<char> buffer) override {
        // Returning 0 means the end of the stream, so running out of chunks acts as the server
        // closing the connection. An empty chunk would look the same to the reader.
        if (_chunks.empty()) return 0;
        std::string& front = _chunks.front();
        const std::size_t n = std::min(buffer.size(), front.size());
        std::copy_n(front.data(), n, buffer.data());
        // A chunk larger than the caller's buffer is handed out over several reads, but two chunks
        // are never joined in one read, so the cuts chosen by the test survive.
        front.erase(0, n);
        if (front.empty()) _chunks.pop_front();
        return n;
    }
    void write_all(std::span<const char>) override {}
    void shutdown() override {}
    void set_timeout(std::chrono::milliseconds) override {}
    std::chrono::milliseconds timeout() const override { return std::chrono::seconds(30); }
    std::optional<Clock::time_point> set_deadline(std::optional<Clock::time_point>) override { return {}; }
    int native_handle() const override { return -1; }

private:
    std::deque<std::string> _chunks;
};

// The cuts fall inside the reply code, inside a word and between CR and LF. The reader must keep
// its partial line from one read to the next. The second reply ends in a bare LF, which is
// accepted too, and both endings come out as a plain "\n" between lines.
TEST(FtpReplyFraming, MultiLineReplyCutAnywhereIsOneReply) {
    ChunkStream stream({"22", "0-Bien", "venue\r\n220-deux\r", "\n220", " prêt\r\n230 ok\n"});
    FtpLineReader reader(stream);
    EXPECT_EQ(read_raw_reply(reader), "220-Bienvenue\n220-deux\n220 prêt");
    EXPECT_EQ(read_raw_reply(reader), "230 ok");
    // With both replies taken, the stream has nothing left, and asking for another reply throws
    // instead of giving an empty one.
    EXPECT_THROW(read_raw_reply(reader), FtpConnectionClosed);
}

// After "211-", only a line with the same code followed by a space ends the reply. " MDTM" has no
// code and "211-not the end" has a hyphen, so both are kept as inner lines, the leading space
// included.
TEST(FtpReplyFraming, InnerLinesWithOtherCodesDoNotEndTheReply) {
    ChunkStream stream({"211-Features:\r\n MDTM\r\n211-not the end\r\n211 End\r\n"});
    FtpLineReader reader(stream);
    EXPECT_EQ(read_raw_reply(reader), "211-Features:\n MDTM\n211-not the end\n211 End");
}

// A reply line over the limit throws, because a truncated reply could be misread. Listing lines
// are treated differently: see the next test.
TEST(FtpReplyFraming, OverlongLineIsRefused) {
    ChunkStream stream({"220 " + std::string(FTP_MAX_LINE + 10, 'x') + "\r\n"});
    FtpLineReader reader(stream);
    EXPECT_THROW(read_raw_reply(reader), FtpLineTooLong);
}

TEST(FtpReplyFraming, OverlongListingLineIsDroppedAndReadingGoesOn) {
    // 12 + 100000 + 6 characters make 100018 bytes, which the stream delivers as 5000, 40000 and
    // 55018. The "ty" behind it begins the third line, so dropping the long line must stop exactly
    // at its line end.
    const std::string huge = "type=file;x=" + std::string(100000, 'x') + "; huge";
    // The over-long line arrives in pieces smaller and larger than the reader's buffer.
    ChunkStream stream({"type=file; a\r\n" + huge.substr(0, 5000), huge.substr(5000, 40000), huge.substr(45000) + "\r\nty",
                        "pe=file; b\r\n" + std::string(FTP_MAX_LINE + 1, 'y')});
    FtpLineReader reader(stream);
    const auto line = [&] { return reader.read_listing_line(); };
    auto first = line();
    ASSERT_TRUE(first && !first->too_long);
    EXPECT_EQ(first->bytes, "type=file; a");
    auto second = line();
    // An over-long line is still reported, flagged and without its bytes, so that the caller can
    // tell that an entry was left out.
    ASSERT_TRUE(second && second->too_long);
    EXPECT_TRUE(second->bytes.empty());
    auto third = line();
    ASSERT_TRUE(third && !third->too_long);
    EXPECT_EQ(third->bytes, "type=file; b");
    auto last = line();  // over-long and cut by the end of the stream
    // This line never gets a line ending. It still counts as one too-long line, and only the read
    // after it reports the end of the stream.
    ASSERT_TRUE(last && last->too_long);
    EXPECT_FALSE(line());
}

// An opening line without its closing line is not passed on as a reply: the caller gets an
// exception and no partial text.
TEST(FtpReplyFraming, EndOfStreamInsideMultiLineReply) {
    ChunkStream stream({"220-hello\r\n"});
    FtpLineReader reader(stream);
    EXPECT_THROW(read_raw_reply(reader), FtpConnectionClosed);
}

// A limit counts here when it concerns connections or is tied to one host or user. "Maximum number
// of clients" alone is a full server and gives false, while the same words with "from your host"
// or "for this user" give true. Nor is "already connected" enough by itself. Upper and lower case
// are treated alike, and French wording is recognised.
TEST(FtpReplyClassification, TooMany) {
    struct Case {
        const char* text;
        bool expected;
    };
    const Case cases[] = {
        {"421 Service not available", true},
        {"530 Maximum number of CONNECTIONS reached", true},
        {"530 Sorry, the MAXIMUM number of clients is reached", false},
        {"550 trop de connexions", true},
        {"421 There are too many connections from your internet address.", true},
        {"530 Too many connections from your host", true},
        {"530 Sorry, the maximum number of clients (2) from your host are already connected.", true},
        {"530 Sorry, the maximum number of clients (5) for this user are already connected.", true},
        {"421 I can't accept more than 2 connections as the same user", true},
        {"421 Too many connections (4) from this IP", true},
        {"530 You are already connected", false},
        {"530 Login incorrect.", false},
        {"450 busy", false},
    };
    for (const Case& c : cases) EXPECT_EQ(_is_too_many(c.text), c.expected) << c.text;
}

enum class Kind { quota, transient, denied, not_found, permanent };

// Turns the classified exception into a value the table below can compare. The handlers for the
// narrower errors must stay above FtpPermanentError: quota and denied errors derive from it as
// well, and the first matching handler wins.
Kind kind_of(const std::string& reply) {
    try {
        std::rethrow_exception(_classify_ftp_perm_error(reply));
    } catch (const FtpStorageQuotaError& e) {
        EXPECT_EQ(e.what(), reply);
        return Kind::quota;
    } catch (const FtpPermissionDeniedError& e) {
        EXPECT_EQ(e.what(), reply);
        return Kind::denied;
    } catch (const FtpNotFoundError& e) {
        EXPECT_EQ(e.what(), reply);
        return Kind::not_found;
    } catch (const FtpTransientError&) {
        // Only the type is checked here, whereas the other branches also require the server's
        // reply to come through unchanged as the message.
        return Kind::transient;
    } catch (const FtpPermanentError& e) {
        EXPECT_EQ(e.what(), reply);
        return Kind::permanent;
    }
}

// The code alone rarely decides. 552 means quota whatever its text, but 550 and 553 depend on the
// words: "553 Can't open that file" becomes denied or not_found according to what follows the
// colon. A 530 is denied for a wrong login, yet transient when the server merely asks for a log-in
// first.
TEST(FtpReplyClassification, PermanentReplies) {
    const std::pair<const char*, Kind> cases[] = {
        {"552 Requested file action aborted.", Kind::quota},
        {"550 Quota exceeded", Kind::quota},
        {"550 Disk full", Kind::quota},
        {"553 No space left on device", Kind::quota},
        {"550 storage unavailable", Kind::quota},
        {"530 Please log in with USER and PASS first.", Kind::transient},
        {"530 Login incorrect.", Kind::denied},
        {"550 Permission denied.", Kind::denied},
        {"550 Access denied", Kind::denied},
        {"550 Read-only file system", Kind::denied},
        {"550 Not allowed", Kind::denied},
        {"550 Forbidden filename", Kind::denied},
        {"550 Failed to open file.", Kind::permanent},
        {"500 Unknown command.", Kind::permanent},
        // What vsftpd, ProFTPD and Pure-FTPd answer to an upload into a folder without write
        // permission, and to a missing file or folder.
        {"553 Could not create file.", Kind::denied},
        {"550 /up/ro/x.bin: Permission denied", Kind::denied},
        {"553 Can't open that file: Permission denied", Kind::denied},
        {"550 nothere.bin: No such file or directory", Kind::not_found},
        {"553 Can't open that file: No such file or directory", Kind::not_found},
        {"550 /a/b: File not found", Kind::not_found},
        {"550 Directory does not exist", Kind::not_found},
    };
    for (const auto& [reply, kind] : cases) EXPECT_EQ(kind_of(reply), kind) << reply;
}

// A 4xx reply normally invites another try, but a full disk or quota will not clear by itself, so
// those words turn it into a quota error. The match is narrower than for 5xx: "storage
// unavailable" is quota after 550 and stays transient after 450.
TEST(FtpReplyClassification, TransientRepliesExceptAFullStorage) {
    EXPECT_THROW(raise_for_reply("452 Transfer aborted. No space left on device"), FtpStorageQuotaError);
    EXPECT_THROW(raise_for_reply("452 Insufficient storage space in system."), FtpStorageQuotaError);
    EXPECT_THROW(raise_for_reply("451 Quota exceeded"), FtpStorageQuotaError);
    EXPECT_THROW(raise_for_reply("451 Failure writing to local file."), FtpTransientError);
    EXPECT_THROW(raise_for_reply("451 Transfer aborted. Input/output error"), FtpTransientError);
    EXPECT_THROW(raise_for_reply("451-Error during write to file\n451 Transfer aborted"), FtpTransientError);
    EXPECT_THROW(raise_for_reply("450 storage unavailable"), FtpTransientError);
    try {
        raise_for_reply("452 Transfer aborted. No space left on device");
    } catch (const std::exception& e) {
        // The quota error counts as permanent although its code, 452, belongs to the transient
        // range.
        EXPECT_TRUE(is_permanent(e));
        EXPECT_STREQ(e.what(), "452 Transfer aborted. No space left on device");
    }
}

// Callers may catch by meaning, whatever the protocol, or by FTP reply class. Quota and denied
// errors must therefore keep both bases.
TEST(FtpReplyClassification, ClassifiedErrorsAreCaughtByEitherBase) {
    EXPECT_THROW(raise_for_reply("552 full"), StorageQuotaError);
    EXPECT_THROW(raise_for_reply("552 full"), FtpPermanentError);
    EXPECT_THROW(raise_for_reply("530 Login incorrect."), PermissionDeniedError);
    EXPECT_THROW(raise_for_reply("530 Login incorrect."), FtpPermanentError);
    EXPECT_THROW(raise_for_reply("421 bye"), FtpTransientError);
    // A reply that does not start with a digit, or has no text at all, belongs to no class and is
    // a protocol error. The 1xx and 3xx replies below are intermediate steps and pass without an
    // exception.
    EXPECT_THROW(raise_for_reply("x21 bye"), FtpProtocolError);
    EXPECT_THROW(raise_for_reply(""), FtpProtocolError);
    EXPECT_NO_THROW(raise_for_reply("150 ok"));
    EXPECT_NO_THROW(raise_for_reply("350 ok"));
    try {
        raise_for_reply("552 full");
    } catch (const std::exception& e) {
        EXPECT_TRUE(is_permanent(e));
    }
    try {
        raise_for_reply("550 Failed to open file.");
    } catch (const std::exception& e) {
        // FtpPermanentError and is_permanent are separate notions: this 550 has the type, yet does
        // not count as permanent because its text gives no lasting cause.
        EXPECT_FALSE(is_permanent(e));
    }
}

// The port is the fifth number times 256 plus the sixth: 117 * 256 + 48 = 30000, and 4 * 256 + 1 =
// 1025. Parentheses are optional, as servers differ on them.
TEST(FtpReplyParsing, Pasv) {
    EXPECT_EQ(parse_pasv_reply("227 Entering Passive Mode (127,0,0,1,117,48)."), std::make_pair(std::string("127.0.0.1"), 30000));
    EXPECT_EQ(parse_pasv_reply("227 Entering Passive Mode 10,1,2,3,0,21"), std::make_pair(std::string("10.1.2.3"), 21));
    EXPECT_EQ(parse_pasv_reply("227 =192,168,0,1,4,1"), std::make_pair(std::string("192.168.0.1"), 1025));
    // A code other than 227 is a reply error, since the server answered something else. With the
    // right code, a missing number or one above 255 is a protocol error.
    EXPECT_THROW(parse_pasv_reply("200 PASV (127,0,0,1,117,48)"), FtpReplyError);
    EXPECT_THROW(parse_pasv_reply("227 Entering Passive Mode (127,0,0,1,117)"), FtpProtocolError);
    EXPECT_THROW(parse_pasv_reply("227 (300,0,0,1,1,1)"), FtpProtocolError);
    EXPECT_THROW(parse_pasv_reply("227 (1,0,0,1,1,1000)"), FtpProtocolError);
}

// The delimiter is whichever character the server picks, here "|" or "!", and three of them must
// precede the port. 70000 is refused because a port ends at 65535.
TEST(FtpReplyParsing, Epsv) {
    EXPECT_EQ(parse_epsv_reply("229 Entering Extended Passive Mode (|||30123|)"), 30123);
    EXPECT_EQ(parse_epsv_reply("229 ok (!!!2121!)"), 2121);
    EXPECT_THROW(parse_epsv_reply("228 (|||1|)"), FtpReplyError);
    EXPECT_THROW(parse_epsv_reply("229 (|||x|)"), FtpProtocolError);
    EXPECT_THROW(parse_epsv_reply("229 (||1|)"), FtpProtocolError);
    EXPECT_THROW(parse_epsv_reply("229 (|||70000|)"), FtpProtocolError);
    EXPECT_THROW(parse_epsv_reply("229 no parentheses"), FtpProtocolError);
}

// The size is optional information, so its absence gives nullopt and no error. Only a 150 reply is
// searched: the same words after 125 are ignored.
TEST(FtpReplyParsing, TransferSizeAnd257) {
    EXPECT_EQ(parse_transfer_size("150 Opening BINARY mode data connection for f (1234 bytes)"), 1234);
    EXPECT_EQ(parse_transfer_size("150 Opening data connection (42 BYTES)"), 42);
    EXPECT_EQ(parse_transfer_size("150 Opening data connection"), std::nullopt);
    EXPECT_EQ(parse_transfer_size("125 Data connection open (42 bytes)"), std::nullopt);
    // A quote inside the path arrives doubled and is reduced to one.
    EXPECT_EQ(parse_257("257 \"/home/a \"\"b\"\"\" is current"), "/home/a \"b\"");
    EXPECT_EQ(parse_257("250 ok"), "");
    EXPECT_EQ(parse_257("257 no quotes"), "");
    // Some servers do not double inner quotes. The path then runs to the last quote of the reply,
    // so "hi" stays part of the name and does not cut it short.
    EXPECT_EQ(parse_257("257 \"/d/say \"hi\".txt\" is your current location"), "/d/say \"hi\".txt");
    EXPECT_EQ(parse_257("257 \"/d/a\"\" b\" created"), "/d/a\" b");
    EXPECT_EQ(parse_257("257 \"/plain\""), "/plain");
}

// Decoding turns the server's bytes into UTF-8 and encoding does the reverse. Anything that cannot
// be converted throws and is not replaced by a substitute character, since an altered path could
// name another file. The byte E9 alone is invalid UTF-8 but is "é" in Latin-1, which becomes C3
// A9.
TEST(FtpControlEncoding, StrictBothWays) {
    const ControlEncoding utf8("utf-8");
    EXPECT_EQ(utf8.decode("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_THROW(utf8.decode("caf\xe9"), FtpEncodingError);
    const ControlEncoding latin1("latin-1");
    EXPECT_EQ(latin1.decode("caf\xe9"), "caf\xc3\xa9");
    EXPECT_EQ(latin1.encode("caf\xc3\xa9"), "caf\xe9");
    EXPECT_THROW(latin1.encode("\xe2\x82\xac"), FtpEncodingError);  // the euro sign is not in Latin-1
    EXPECT_THROW(ControlEncoding("no-such-encoding"), FtpEncodingError);
    EXPECT_EQ(ControlEncoding("").name(), "utf-8");
}

}  // namespace
}  // namespace zuvex
