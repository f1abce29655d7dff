#pragma once
// Failures the engine itself detects in the data (missing bytes, sizes that do not match). Not
// permanent: a later attempt may well succeed.
#include <string>
#include <typeinfo>

#include "security/errors.h"

namespace zuvex {

ZUVEX_DECLARE_ERROR(TransferIoError);

// Short name of an error's class for log lines ("TooManyConnections", "system_error").
std::string error_kind_name(const std::exception& error);

}  // namespace zuvex
