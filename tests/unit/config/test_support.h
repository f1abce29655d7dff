#pragma once
// Scratch folders for configuration tests: every test gets its own APPDATA, XDG_DATA_HOME and
// HOME, so nothing touches the real user's files.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "util/random_id.h"

namespace zuvex::testing_support {

inline std::filesystem::path scratch_root() {
    const char* run_dir = std::getenv("ZUVEX_TEST_RUN_DIR");
    std::filesystem::path root = (run_dir && *run_dir) ? std::filesystem::path(run_dir) / "config-tests"
                                                       : std::filesystem::temp_directory_path() / "zuvex-config-tests";
    return root / random_uuid_hex();
}

// Sets (or, with nullptr, removes) an environment variable for the life of the object.
class EnvOverride {
public:
    EnvOverride(const char* name, const char* value) : _name(name) {
        if (const char* old = std::getenv(name)) _old = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;
    ~EnvOverride() {
        if (_old) ::setenv(_name, _old->c_str(), 1);
        else ::unsetenv(_name);
    }

private:
    const char* _name;
    std::optional<std::string> _old;
};

class ScratchFolder {
public:
    ScratchFolder() : _path(scratch_root()) { std::filesystem::create_directories(_path); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _path;
};

inline std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// The key file every test of the executable seals with (in a scratch folder), and a way to
// return to it after a test installed other key holders.
std::filesystem::path test_key_file();
void use_test_key_file();

}  // namespace zuvex::testing_support
