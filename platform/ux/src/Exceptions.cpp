/*
 * Carries error details in exceptions and prepares the what() text in advance. The
 * ThrowableException constructor runs describe() on the message, and VisibleException then uses
 * setWhat() to replace that text with a headline of title, code and message. The location suffix
 * is built from the same function, file and line both times.
 */
#include "ux/Exceptions.h"

namespace Ux {

namespace {
std::shared_ptr<const std::string> describe(const Kv_1_1::String& headline, const Kv_1_1::String& function,
                                            const Kv_1_1::String& file, unsigned int line) {
    std::string text = headline.toUtf8();
    if (!function.isEmpty() || !file.isEmpty()) {
        text += " [";
        text += function.toUtf8();
        if (!file.isEmpty()) {
            text += function.isEmpty() ? "" : ", ";
            text += file.toUtf8() + ":" + std::to_string(line);
        }
        text += "]";
    }
    return std::make_shared<const std::string>(std::move(text));
}
}  // namespace

ThrowableException::ThrowableException(const Kv_1_1::String& message, const Kv_1_1::String& function,
                                       const Kv_1_1::String& file, unsigned int line)
    : message_(message), function_(function), file_(file), line_(line), what_(describe(message, function, file, line)) {
}

const char* ThrowableException::what() const noexcept { return what_->c_str(); }

void ThrowableException::setWhat(const Kv_1_1::String& headline) {
    what_ = describe(headline, function_, file_, line_);
}

VisibleException::VisibleException(const Kv_1_1::String& title, const Kv_1_1::String& text,
                                   const Kv_1_1::String& function, const Kv_1_1::String& file, unsigned int line,
                                   const StringExtractor* extractor, int code, const Kv_1_1::String& message,
                                   const Kv_1_1::String& text9)
    : ThrowableException(message, function, file, line), title_(title), text_(text), text9_(text9),
      extractor_(extractor), code_(code) {
    // Works on a copy so that title_ stays plain. Title "Load", code 5 and message "no file" give
    // "Load (code 5): no file".
    Kv_1_1::String headline = title_;
    headline << L" (code " << code_ << L")";
    if (!message.isEmpty()) headline << L": " << message;
    setWhat(headline);
}

Kv_1_1::String VisibleException::extractMessage() const {
    if (extractor_) return extractor_->extract(*this);
    return getDesc().isEmpty() ? title_ : getDesc();
}

}  // namespace Ux
