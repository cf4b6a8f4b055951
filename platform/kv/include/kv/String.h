#pragma once
// Kv_1_1::String: the base library's reference-counted, immutable wide string.
//
// A String is one pointer to a shared text block (StringVal) or null for the empty string.
// Copies share the block; appending (<<, +=) builds a new block and leaves every other
// String that shared the old one untouched. Narrow text is UTF-8.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace Kv_1_1 {

// Shared text block with its own reference count.
class StringVal {
public:
    // Builds a block from narrow text. length -1 reads up to the terminating zero;
    // codePage -1 (and 65001) mean UTF-8, the only encoding this stand-in knows.
    // Returns null for null or empty text.
    static StringVal* construct(const char* text, int length = -1, int codePage = -1);
    // Builds a block from wide text; returns null for empty text.
    static StringVal* construct(const wchar_t* text, std::size_t length);

    void ref() const noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
    void unref() const noexcept;
    int refCount() const noexcept { return count_.load(std::memory_order_relaxed); }

    const std::wstring& text() const noexcept { return text_; }

private:
    explicit StringVal(std::wstring text) : text_(std::move(text)) {}
    mutable std::atomic<int> count_{1};
    const std::wstring text_;
};

class String {
public:
    static const String EMPTY;

    String() noexcept = default;
    String(const char* text);     // NOLINT: implicit, as the framework's
    String(const wchar_t* text);  // NOLINT
    explicit String(const std::wstring& text);
    String(const String& other) noexcept;
    String(String&& other) noexcept : val_(other.val_) { other.val_ = nullptr; }
    String& operator=(const String& other) noexcept;
    String& operator=(String&& other) noexcept;
    ~String();

    // Takes over one reference of an existing block (null allowed).
    static String adopt(StringVal* val) noexcept;

    bool isEmpty() const noexcept { return val_ == nullptr || val_->text().empty(); }
    std::size_t length() const noexcept { return val_ ? val_->text().size() : 0; }
    const wchar_t* c_str() const noexcept { return val_ ? val_->text().c_str() : L""; }
    std::wstring wstr() const { return val_ ? val_->text() : std::wstring(); }
    std::string toUtf8() const;
    // The text in the narrow ANSI code page (Windows-1252); characters the code page lacks
    // become '?'.
    std::string stringAnsi() const;
    // Narrow ANSI (Windows-1252) text back to a String; the code page's five unassigned
    // bytes become U+FFFD.
    static String fromAnsi(const std::string& text);
    // True when stringAnsi() keeps every character.
    bool isAnsiRepresentable() const;
    // Equality of the texts; without caseSensitive, letters compare without their case.
    bool compareEquality(const String& other, bool caseSensitive = true) const;
    const StringVal* val() const noexcept { return val_; }

    // Appending; each returns *this. Numbers are written in their shortest exact form.
    String& operator<<(const String& s);
    String& operator<<(const wchar_t* s);
    String& operator<<(const char* s);
    String& operator<<(const std::string& s);
    String& operator<<(wchar_t c);
    String& operator<<(int v);
    String& operator<<(unsigned v);
    String& operator<<(long v);
    String& operator<<(unsigned long v);
    String& operator<<(long long v);
    String& operator<<(unsigned long long v);
    String& operator<<(double v);
    String& operator<<(bool v);
    template <class T>
    String& operator+=(const T& v) {
        return *this << v;
    }

    friend bool operator==(const String& a, const String& b) noexcept;
    friend bool operator!=(const String& a, const String& b) noexcept { return !(a == b); }
    friend bool operator<(const String& a, const String& b) noexcept;

private:
    void append(const wchar_t* text, std::size_t n);
    StringVal* val_ = nullptr;
};

String operator+(const String& a, const String& b);
std::ostream& operator<<(std::ostream& os, const String& s);

// UTF-8 <-> wide conversion (wchar_t holds one code point on Linux). Malformed UTF-8
// sequences decode to U+FFFD.
std::wstring fromUtf8(const char* text, std::size_t length);
std::string toUtf8(const wchar_t* text, std::size_t length);

// Reads values from a String like an input stream: white space is skipped before each
// value; a failed extraction sets fail() and leaves the cursor where the value began.
class StringInStream {
public:
    explicit StringInStream(const String& s) : text_(s), pos_(0) {}

    bool eof() const noexcept { return pos_ >= text_.length(); }
    bool fail() const noexcept { return fail_; }
    explicit operator bool() const noexcept { return !fail_; }
    void clear() noexcept { fail_ = false; }

    // Next character without consuming it; WEOF at the end.
    std::wint_t peek() const noexcept;
    // Consumes and returns the next character; WEOF at the end (and sets fail()).
    std::wint_t get() noexcept;
    void skipWhite() noexcept;
    std::size_t position() const noexcept { return pos_; }

    StringInStream& operator>>(double& v);
    StringInStream& operator>>(int& v);
    StringInStream& operator>>(long long& v);
    StringInStream& operator>>(bool& v);
    // Reads the next white-space delimited word.
    StringInStream& operator>>(String& v);

private:
    bool parseNumberToken(std::string& token);
    String text_;
    std::size_t pos_;
    bool fail_ = false;
};

// Parses a whole string as one value, as the framework's `string >> value` does.
template <class T>
bool operator>>(const String& s, T& value) {
    StringInStream in(s);
    in >> value;
    return !in.fail();
}

// std::string (UTF-8) to String, as the narrow-text constructor does.
String toKvString(const std::string& text);

}  // namespace Kv_1_1
