#pragma once
// The host framework's exception classes.
//
//   std::exception
//     Ux::ThrowableException            message, function, file, line
//       Ux::IntException
//         Ux::InternalErrorException     a broken precondition or an impossible state
//       Ux::VisibleException (+ Ux::ExceptionBase)   shown to the user: title, code, texts
//
// ThrowableException is deliberately not a std::runtime_error: code that drives the SLAM
// engine treats std::runtime_error as an engine failure, and must not mistake the
// library's own errors for one. All texts are shared Kv_1_1::Strings, so copies share them.

#include <exception>
#include <memory>
#include <string>

#include "kv/String.h"

namespace Ux {

class ThrowableException : public std::exception {
public:
    ThrowableException(const Kv_1_1::String& message, const Kv_1_1::String& function, const Kv_1_1::String& file,
                       unsigned int line);
    ~ThrowableException() override = default;

    // UTF-8 text: the description followed by the raising function, file and line.
    const char* what() const noexcept override;

    // The message text alone.
    const Kv_1_1::String& getDesc() const noexcept { return message_; }
    const Kv_1_1::String& getFunction() const noexcept { return function_; }
    const Kv_1_1::String& getFile() const noexcept { return file_; }
    unsigned int getLine() const noexcept { return line_; }

protected:
    // Lets a subclass state what what() reports (its title and message).
    void setWhat(const Kv_1_1::String& headline);

private:
    Kv_1_1::String message_;
    Kv_1_1::String function_;
    Kv_1_1::String file_;
    unsigned int line_;
    std::shared_ptr<const std::string> what_;
};

class IntException : public ThrowableException {
public:
    using ThrowableException::ThrowableException;
};

class InternalErrorException : public IntException {
public:
    InternalErrorException(const Kv_1_1::String& message, const Kv_1_1::String& function, const Kv_1_1::String& file,
                           unsigned int line)
        : IntException(message, function, file, line) {}
};

// Turns a framework exception into display text; the library never passes one.
class StringExtractor {
public:
    virtual ~StringExtractor() = default;
    virtual Kv_1_1::String extract(const class VisibleException& e) const = 0;
};

class ExceptionBase {
public:
    virtual ~ExceptionBase() = default;
    virtual Kv_1_1::String extractMessage() const = 0;
};

class VisibleException : public ThrowableException, public ExceptionBase {
public:
    // Arguments in the framework's order: title, a second text, function, file, line,
    // string extractor (may be null), code, message, a ninth text.
    VisibleException(const Kv_1_1::String& title, const Kv_1_1::String& text, const Kv_1_1::String& function,
                     const Kv_1_1::String& file, unsigned int line, const StringExtractor* extractor, int code,
                     const Kv_1_1::String& message, const Kv_1_1::String& text9);

    const char* what() const noexcept override { return ThrowableException::what(); }
    // The extractor's text when one was given, else the message, else the title.
    Kv_1_1::String extractMessage() const override;

    const Kv_1_1::String& getTitle() const noexcept { return title_; }
    const Kv_1_1::String& getText() const noexcept { return text_; }
    const Kv_1_1::String& getMessage() const noexcept { return getDesc(); }
    const Kv_1_1::String& getText9() const noexcept { return text9_; }
    const StringExtractor* getExtractor() const noexcept { return extractor_; }
    int getCode() const noexcept { return code_; }

private:
    Kv_1_1::String title_;
    Kv_1_1::String text_;
    Kv_1_1::String text9_;
    const StringExtractor* extractor_;
    int code_;
};

}  // namespace Ux
