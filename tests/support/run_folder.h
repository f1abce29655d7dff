#pragma once
// Where tests keep their scratch data: the run folder CTest names in ZUVEX_TEST_RUN_DIR (the
// peers' roots, keys and logs live there too), and fresh folders inside it, one per test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace zuvex::testing_support {

// ZUVEX_TEST_RUN_DIR, or a folder under the system's temporary folder for a test run by hand.
inline std::filesystem::path run_dir() {
    const char* dir = std::getenv("ZUVEX_TEST_RUN_DIR");
    if (dir != nullptr && *dir != '\0') return dir;
    return std::filesystem::temp_directory_path() / "zuvex-testrun";
}

// A new, empty folder under the run folder, named after the running test (or `label`) and a
// random suffix, so parallel tests and repeated runs never meet; removed with its contents when
// the object goes.
class RunFolder {
public:
    explicit RunFolder(std::string_view label = {}) : _path(run_dir() / "scratch" / unique_name(label)) {
        std::filesystem::create_directories(_path);
    }
    ~RunFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

    const std::filesystem::path& path() const noexcept { return _path; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return _path / child; }

private:
    static std::string unique_name(std::string_view label) {
        std::string name(label);
        if (name.empty()) {
            if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info()) {
                name = std::string(test->test_suite_name()) + "-" + test->name();
            } else {
                name = "folder";
            }
        }
        for (char& c : name) {
            if (c == '/') c = '-';  // parameterised test names
        }
        static thread_local std::mt19937_64 random(std::random_device{}());
        return name + "-" + std::to_string(random() % 1000000000000ULL);
    }

    std::filesystem::path _path;
};

}  // namespace zuvex::testing_support
