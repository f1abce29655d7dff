// Each fault of the in-memory fake must make the conformance case written for it fail: a suite
// that passes a faulty session proves nothing.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace {

// One expectation: with this defect on, this case fails. A defect may have several rows, each run
// in its own process.
struct Detection {
    const char* defect;   // MemoryDefects field, switched on through ZUVEX_MEMORY_DEFECT
    const char* test;     // the case that must fail, "<Case>/<target>_<variant>"
};

// The variant matters as much as the case: ignore_proxy shows only when a proxy is in use, so its
// rows name socks5 variants. A new row needs a defect name that the memory target's table accepts.
const Detection DETECTIONS[] = {
    {"no_crlf_guard", "ControlCharacters/memory_direct"},
    {"dot_entries", "Listing/memory_direct"},
    {"listdir_keeps_cwd", "Directories/memory_direct"},
    {"strip_trailing_blanks", "AwkwardFileNames/memory_direct"},
    {"ignore_read_offset", "ReadOffsets/memory_direct"},
    {"ignore_read_offset", "ParallelReads/memory_direct"},
    {"drop_last_byte", "LargeRoundTrip/memory_direct"},
    {"stale_bytes_after_early_close", "ReadClosedEarly/memory_direct"},
    {"stale_bytes_after_early_close", "ReadRanges/memory_direct"},
    {"truncate_on_offset_write", "WriteAtOffset/memory_direct"},
    {"truncate_on_offset_write", "SparseUpload/memory_direct"},
    {"truncate_on_offset_write", "ParallelWrites/memory_direct"},
    {"silent_upload_failure", "FailingUpload/memory_direct"},
    {"size_of_missing_is_zero", "SizeOfMissingFile/memory_direct"},
    {"set_mtime_lies", "Mtime/memory_direct"},
    {"wrong_password_retryable", "WrongPassword/memory_direct"},
    {"refused_is_permanent", "RefusedConnection/memory_direct"},
    {"skip_key_check", "ServerKey/memory_direct"},
    {"skip_key_check", "ChangedServerKey/memory_socks5"},
    {"ignore_proxy", "ProxyDown/memory_socks5"},
    {"ignore_proxy", "WrongProxyPassword/memory_socks5auth"},
    {"leak_password", "Connect/memory_direct"},
    {"leak_proxy_credentials", "Connect/memory_httpauth"},
};

void PrintTo(const Detection& detection, std::ostream* out) { *out << detection.defect << " -> " << detection.test; }

struct SuiteRun {
    // Stays -1 when the child could not be started, which a check for non-zero alone would take
    // for a detected defect.
    int status = -1;
    std::string output;
};

SuiteRun run_suite(const std::string& defect, const std::string& test) {
    // The assignments apply to the child only and override inherited values. The single quotes
    // keep the shell from expanding a '*' in the filter, so no argument may contain a single quote
    // itself. Standard error is merged into the captured output.
    const std::string command = fmt::format("ZUVEX_MEMORY_DEFECT='{}' ZUVEX_CONFORMANCE_PROXY=all '{}' "
                                            "--gtest_filter='Conformance/Session.{}' 2>&1",
                                            defect, ZUVEX_CONFORMANCE_MEMORY_BIN, test);
    SuiteRun run;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return run;
    // Reads until the child closes its output. Closing the pipe earlier could kill the child in
    // the middle of a write and falsify its status.
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe.get())) run.output.append(buffer, got);
    // release() hands the pipe over, so the deleter does not close it a second time. The result is
    // a wait status, not an exit code: exit code 1 typically reads as 256, so compare it only with
    // zero.
    run.status = ::pclose(pipe.release());
    return run;
}

class SuiteCatches : public ::testing::TestWithParam<Detection> {};

TEST_P(SuiteCatches, Defect) {
    const Detection& detection = GetParam();
    const SuiteRun run = run_suite(detection.defect, detection.test);
    EXPECT_NE(run.status, 0) << "the suite passed with the defect on:\n" << run.output;
    // A non-zero status could also come from a crash or a rejected defect name, so the report must
    // name the expected case as failed.
    EXPECT_NE(run.output.find(fmt::format("[  FAILED  ] Conformance/Session.{}", detection.test)), std::string::npos)
        << run.output;
}

INSTANTIATE_TEST_SUITE_P(Memory, SuiteCatches, ::testing::ValuesIn(DETECTIONS),
                         [](const ::testing::TestParamInfo<Detection>& info) {
                             // The defect alone would repeat, as ignore_read_offset has two rows,
                             // and gtest needs unique names. The first of them becomes
                             // ignore_read_offset_ReadOffsets_memory_direct, with '/' replaced by
                             // '_'.
                             std::string name = std::string(info.param.defect) + "_" + info.param.test;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// Without a defect the same cases pass, so the failures above come from the defects.
TEST(SuiteCatches, NothingWithoutDefect) {
    // The pattern matches memory_limited as well as memory, so both targets must pass.
    const SuiteRun run = run_suite("", "*/memory_*");
    EXPECT_EQ(run.status, 0) << run.output;
}

}  // namespace
