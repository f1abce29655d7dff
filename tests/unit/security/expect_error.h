#pragma once
// Asserts that a call raises one exception type with one exact message.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#define EXPECT_ERROR_MESSAGE(ErrorType, statement, expected_message)                       \
    do {                                                                                 \
        try {                                                                            \
            statement;                                                                   \
            ADD_FAILURE() << "no " #ErrorType " raised by " #statement;                  \
        } catch (const ErrorType& error_) {                                              \
            EXPECT_EQ(std::string(error_.what()), std::string(expected_message));        \
        }                                                                                \
    } while (false)
