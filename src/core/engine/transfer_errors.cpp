/*
 * Derives a short class name from an exception's dynamic type, falling back to the mangled name
 * when demangling fails.
 */
#include "engine/transfer_errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace zuvex {

std::string error_kind_name(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                          &std::free);
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    // Drop namespaces (zuvex::, std::, std::__cxx11::, nlohmann::...).
    const std::size_t last = name.rfind("::");
    // For "zuvex::TransferIoError" last is 5, and skipping both colons leaves "TransferIoError".
    return last == std::string::npos ? name : name.substr(last + 2);
}

}  // namespace zuvex
