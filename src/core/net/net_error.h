#pragma once
// Socket failures as std::system_error whose what() is a French sentence for the user, while
// code() keeps the errno (or resolver) value for programs: `e.code() == std::errc::timed_out`.
#include <string>
#include <system_error>
#include <vector>

namespace zuvex {

class NetError : public std::system_error {
public:
    NetError(std::error_code code, std::string message);
    const char* what() const noexcept override { return _message.c_str(); }
    // As AppError::mask_secrets: for failures whose text quotes a server.
    void mask_secrets(const std::vector<std::string>& secrets);

private:
    std::string _message;
};

// Error category of getaddrinfo() failures (EAI_* values).
const std::error_category& resolver_category() noexcept;

// French wording of an errno value ("connexion refusée", "délai d'attente dépassé", ...).
std::string french_reason(int errno_value);

// NetError for errno `errno_value`: "{context} : {french_reason}".
[[noreturn]] void throw_net_error(int errno_value, const std::string& context);

}  // namespace zuvex
