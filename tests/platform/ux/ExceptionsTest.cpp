/*
 * Checks what the exception classes carry and how they are caught: fields survive copying, an
 * internal error stays outside the std::runtime_error family, and each constructor argument
 * arrives at its own getter.
 */
#include <gtest/gtest.h>

#include <memory>

#include "ux/Exceptions.h"

TEST(UxExceptions, InternalErrorKeepsItsFieldsThroughCopies) {
    std::unique_ptr<Ux::InternalErrorException> first(
        new Ux::InternalErrorException(L"Broken.", L"Ux::Ambula::X::f", L"X", 42));
    const Ux::InternalErrorException copy = *first;
    // The original is destroyed before the copy is read, so the copy must not refer to strings
    // held by the first object.
    first.reset();
    EXPECT_EQ(copy.getDesc(), Kv_1_1::String(L"Broken."));
    EXPECT_EQ(copy.getFunction(), Kv_1_1::String(L"Ux::Ambula::X::f"));
    EXPECT_EQ(copy.getFile(), Kv_1_1::String(L"X"));
    EXPECT_EQ(copy.getLine(), 42u);
    EXPECT_STREQ(copy.what(), "Broken. [Ux::Ambula::X::f, X:42]");
}

TEST(UxExceptions, InternalErrorIsNoRuntimeError) {
    try {
        // Handlers are tried in order, so the one for std::runtime_error would win if the class
        // were derived from it.
        throw Ux::InternalErrorException(L"m", L"f", L"F", 1);
    } catch (const std::runtime_error&) {
        FAIL() << "an internal error must not look like a SLAM engine failure";
    } catch (const Ux::IntException& e) {
        EXPECT_EQ(e.getLine(), 1u);
    }
}

TEST(UxExceptions, VisibleExceptionKeepsEveryArgument) {
    const Ux::VisibleException e(L"Title", L"second", L"fn", L"file", 9, nullptr, 18, L"message", L"ninth");
    EXPECT_EQ(e.getTitle(), Kv_1_1::String(L"Title"));
    EXPECT_EQ(e.getText(), Kv_1_1::String(L"second"));
    EXPECT_EQ(e.getMessage(), Kv_1_1::String(L"message"));
    EXPECT_EQ(e.getText9(), Kv_1_1::String(L"ninth"));
    EXPECT_EQ(e.getCode(), 18);
    EXPECT_EQ(e.getExtractor(), nullptr);
    EXPECT_EQ(e.extractMessage(), Kv_1_1::String(L"message"));
    // Callers that know only the base type must get the same message.
    const Ux::ExceptionBase& base = e;
    EXPECT_EQ(base.extractMessage(), Kv_1_1::String(L"message"));
    // The second and ninth texts do not appear in what().
    EXPECT_STREQ(e.what(), "Title (code 18): message [fn, file:9]");
}
