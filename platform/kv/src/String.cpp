/*
 * Stores text as wide characters in counted blocks and converts it to and from UTF-8, Windows-1252
 * and number text. The construct() functions return a block with one reference, which a String
 * takes over; copying adds a reference and destruction drops one. Empty text has no block, so a
 * null pointer is an ordinary value throughout. Appending replaces the block instead of editing
 * it, which keeps other holders unaffected. StringInStream keeps its own String and a cursor, and
 * moves the cursor past a value only once that value has been read.
 */
#include "kv/String.h"

#include <cwctype>

#include <charconv>
#include <cstring>
#include <cwchar>
#include <ostream>
#include <system_error>

namespace Kv_1_1 {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence starting at text[i]; advances i.
char32_t decodeOne(const unsigned char* text, std::size_t length, std::size_t& i) {
    // Needs i < length. At least this byte is consumed, so a caller's loop moves on even over
    // malformed input.
    const unsigned char lead = text[i++];
    if (lead < 0x80) return lead;
    int extra = 0;
    char32_t cp = 0;
    // Smallest code point that needs this many bytes; anything below it is an overlong form. C0 80
    // decodes to 0, which is below 0x80, and is rejected.
    char32_t min = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        cp = lead & 0x1F;
        min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        cp = lead & 0x0F;
        min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        cp = lead & 0x07;
        min = 0x10000;
    } else return kReplacement;
    for (int k = 0; k < extra; ++k) {
        // The offending byte is not consumed, since it may start the next sequence: E2 41 gives
        // U+FFFD followed by 'A'.
        if (i >= length || (text[i] & 0xC0) != 0x80) return kReplacement;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (text[i++] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
    return cp;
}

void encodeOne(char32_t cp, std::string& out) {
    // Surrogates and values beyond Unicode have no UTF-8 form. A negative wchar_t becomes a huge
    // unsigned value and is caught here too.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // For 0x20AC the three bytes are E2, 82 and AC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

template <class T>
std::wstring numberText(T v) {
    // Room enough for the 20 characters of the longest 64-bit integer and for any double in
    // shortest form. to_chars ignores the locale, so the decimal mark is always a point.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::wstring(buf, res.ptr);
}

// A fixed set independent of the locale; a no-break space does not separate values.
bool isWhite(std::wint_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\f' || c == L'\v'; }

}  // namespace

std::wstring fromUtf8(const char* text, std::size_t length) {
    std::wstring out;
    // Every decoded character uses at least one byte, so this capacity is never exceeded.
    out.reserve(length);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t i = 0; i < length;) out.push_back(static_cast<wchar_t>(decodeOne(bytes, length, i)));
    return out;
}

std::string toUtf8(const wchar_t* text, std::size_t length) {
    std::string out;
    // Only a lower bound: characters beyond ASCII take two to four bytes.
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) encodeOne(static_cast<char32_t>(text[i]), out);
    return out;
}

StringVal* StringVal::construct(const char* text, int length, int /*codePage*/) {
    if (text == nullptr) return nullptr;
    // A negative length means zero-terminated text; otherwise exactly that many bytes are read,
    // including any NUL among them.
    const std::size_t n = length < 0 ? std::strlen(text) : static_cast<std::size_t>(length);
    if (n == 0) return nullptr;
    return new StringVal(fromUtf8(text, n));
}

StringVal* StringVal::construct(const wchar_t* text, std::size_t length) {
    if (text == nullptr || length == 0) return nullptr;
    return new StringVal(std::wstring(text, length));
}

void StringVal::unref() const noexcept {
    // The thread that drops the last reference deletes the block; the acquire-release order makes
    // the other threads' earlier use of it complete before that.
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

const String String::EMPTY;

namespace {
// Windows-1252 bytes 0x80..0x9F; 0 marks the five unassigned bytes. Every other byte is the
// code point of the same value.
constexpr char16_t kAnsiHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The code page's byte of a character, or -1 when it has none.
int ansiByte(wchar_t c) {
    const auto u = static_cast<std::uint32_t>(c);
    if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) return static_cast<int>(u);
    // U+2019 sits at index 18, giving byte 0x92. Characters found nowhere in the table, such as
    // U+0081, fall through to -1.
    for (int i = 0; i < 32; ++i)
        if (kAnsiHigh[i] != 0 && kAnsiHigh[i] == u) return 0x80 + i;
    return -1;
}
}  // namespace

std::string String::stringAnsi() const {
    std::string out;
    const std::size_t n = length();
    out.reserve(n);
    const wchar_t* text = c_str();
    for (std::size_t i = 0; i < n; ++i) {
        const int b = ansiByte(text[i]);
        out.push_back(b < 0 ? '?' : static_cast<char>(static_cast<unsigned char>(b)));
    }
    return out;
}

String String::fromAnsi(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Plain char may be signed; without this conversion byte 0x92 could be negative and miss
        // the table range.
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0x80 && b < 0xA0) {
            const char16_t u = kAnsiHigh[b - 0x80];
            out.push_back(u == 0 ? static_cast<wchar_t>(0xFFFD) : static_cast<wchar_t>(u));
        } else {
            out.push_back(static_cast<wchar_t>(b));
        }
    }
    return String(out);
}

bool String::isAnsiRepresentable() const {
    const std::size_t n = length();
    const wchar_t* text = c_str();
    for (std::size_t i = 0; i < n; ++i)
        if (ansiByte(text[i]) < 0) return false;
    return true;
}

String::String(const char* text) : val_(StringVal::construct(text, -1, -1)) {}
// The null test must come first, because wcslen cannot take a null pointer.
String::String(const wchar_t* text) : val_(text ? StringVal::construct(text, std::wcslen(text)) : nullptr) {}
String::String(const std::wstring& text) : val_(StringVal::construct(text.data(), text.size())) {}

String::String(const String& other) noexcept : val_(other.val_) {
    if (val_) val_->ref();
}

String& String::operator=(const String& other) noexcept {
    // Take the new reference before dropping the old one: on self-assignment of a sole owner, the
    // reverse order would free the block still needed.
    if (other.val_) other.val_->ref();
    if (val_) val_->unref();
    val_ = other.val_;
    return *this;
}

String& String::operator=(String&& other) noexcept {
    // Without this test a self-move would release the block and leave the String empty.
    if (this != &other) {
        if (val_) val_->unref();
        val_ = other.val_;
        other.val_ = nullptr;
    }
    return *this;
}

String::~String() {
    if (val_) val_->unref();
}

String String::adopt(StringVal* val) noexcept {
    String s;
    // No ref() here: the caller's reference changes hands, and the caller must not release it
    // afterwards.
    s.val_ = val;
    return s;
}

std::string String::toUtf8() const {
    return val_ ? Kv_1_1::toUtf8(val_->text().data(), val_->text().size()) : std::string();
}

void String::append(const wchar_t* text, std::size_t n) {
    if (n == 0) return;
    // The whole text is copied for each append, so building a long text piece by piece costs more
    // with every step.
    std::wstring joined = wstr();
    joined.append(text, n);
    StringVal* fresh = StringVal::construct(joined.data(), joined.size());
    // Release the old block only now, since text may point into it, as when a String is appended
    // to itself.
    if (val_) val_->unref();
    val_ = fresh;
}

String& String::operator<<(const String& s) {
    append(s.c_str(), s.length());
    return *this;
}
String& String::operator<<(const wchar_t* s) {
    if (s) append(s, std::wcslen(s));
    return *this;
}
String& String::operator<<(const char* s) { return *this << String(s); }
String& String::operator<<(const std::string& s) { return *this << toKvString(s); }
String& String::operator<<(wchar_t c) {
    append(&c, 1);
    return *this;
}
String& String::operator<<(int v) {
    const auto t = numberText(v);
    append(t.data(), t.size());
    return *this;
}
String& String::operator<<(unsigned v) {
    const auto t = numberText(v);
    append(t.data(), t.size());
    return *this;
}
String& String::operator<<(long v) {
    const auto t = numberText(v);
    append(t.data(), t.size());
    return *this;
}
String& String::operator<<(unsigned long v) {
    const auto t = numberText(v);
    append(t.data(), t.size());
    return *this;
}
String& String::operator<<(long long v) {
    const auto t = numberText(v);
    append(t.data(), t.size());
    return *this;
}
String& String::operator<<(unsigned long long v) {
    const auto t = numberText(v);
    append(t.data(), t.size());
    return *this;
}
String& String::operator<<(double v) {
    // Shortest text that reads back to the same double: 0.1 gives "0.1" and 1.0 gives "1".
    const auto t = numberText(v);
    append(t.data(), t.size());
    return *this;
}
// The chosen literal is a wide pointer, so this goes to the wchar_t* overload and does not call
// itself.
String& String::operator<<(bool v) { return *this << (v ? L"true" : L"false"); }

bool operator==(const String& a, const String& b) noexcept {
    // Copies sharing a block, and two null Strings, are equal without comparing characters.
    if (a.val_ == b.val_) return true;
    // Equal lengths are checked first so that wmemcmp stays within both texts.
    return a.length() == b.length() && std::wmemcmp(a.c_str(), b.c_str(), a.length()) == 0;
}

bool operator<(const String& a, const String& b) noexcept { return std::wcscmp(a.c_str(), b.c_str()) < 0; }

String operator+(const String& a, const String& b) {
    String r(a);
    // r shares a's block until this append gives it a new one, so a stays unchanged.
    r << b;
    return r;
}

bool String::compareEquality(const String& other, bool caseSensitive) const {
    if (caseSensitive) return *this == other;
    const std::wstring a = wstr(), b = other.wstr();
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folding is one character to one character and follows the C locale, so "ß" never equals
        // "ss".
        if (std::towlower(static_cast<std::wint_t>(a[i])) != std::towlower(static_cast<std::wint_t>(b[i])))
            return false;
    }
    return true;
}

std::ostream& operator<<(std::ostream& os, const String& s) { return os << s.toUtf8(); }

String toKvString(const std::string& text) { return String::adopt(StringVal::construct(text.c_str(), -1, -1)); }

std::wint_t StringInStream::peek() const noexcept {
    return eof() ? WEOF : static_cast<std::wint_t>(text_.c_str()[pos_]);
}

std::wint_t StringInStream::get() noexcept {
    if (eof()) {
        fail_ = true;
        return WEOF;
    }
    return static_cast<std::wint_t>(text_.c_str()[pos_++]);
}

void StringInStream::skipWhite() noexcept {
    while (!eof() && isWhite(peek())) ++pos_;
}

// Collects the longest run of characters that can belong to a number; the caller parses it.
bool StringInStream::parseNumberToken(std::string& token) {
    // This moves the cursor itself to the start of the value; the scan below uses p, so a failed
    // parse leaves the cursor there.
    skipWhite();
    token.clear();
    std::size_t p = pos_;
    const wchar_t* s = text_.c_str();
    const std::size_t n = text_.length();
    while (p < n) {
        const wchar_t c = s[p];
        // The letters let forms such as "inf" and "nan" through. The set is generous, so the token
        // may run past the number, and callers advance only by what was parsed. All of these
        // characters are ASCII, so narrowing them loses nothing.
        const bool numberChar = (c >= L'0' && c <= L'9') || c == L'+' || c == L'-' || c == L'.' || c == L'e' ||
                                c == L'E' || c == L'x' || c == L'X' || (c >= L'a' && c <= L'f') ||
                                (c >= L'A' && c <= L'F') || c == L'i' || c == L'n' || c == L'I' || c == L'N' ||
                                c == L't' || c == L'y';
        if (!numberChar) break;
        token.push_back(static_cast<char>(c));
        ++p;
    }
    return !token.empty();
}

namespace {
template <class T>
bool parseIntegral(const std::string& token, std::size_t& used, T& out) {
    const char* begin = token.data();
    // from_chars does not accept a leading plus sign, so it is stepped over.
    if (!token.empty() && token[0] == '+') ++begin;
    const auto res = std::from_chars(begin, token.data() + token.size(), out);
    // Covers text without digits and values too large for T; the caller's variable is then left
    // alone.
    if (res.ec != std::errc()) return false;
    // Counted from the token's start, so a skipped plus sign is included: "+42" uses 3 characters.
    used = static_cast<std::size_t>(res.ptr - token.data());
    return true;
}
}  // namespace

StringInStream& StringInStream::operator>>(double& v) {
    std::string token;
    if (!parseNumberToken(token)) {
        fail_ = true;
        return *this;
    }
    const char* begin = token.data();
    if (token[0] == '+') ++begin;
    double parsed = 0.0;
    const auto res = std::from_chars(begin, token.data() + token.size(), parsed);
    if (res.ec != std::errc()) {
        fail_ = true;
        return *this;
    }
    // Assigned only after success, so a failed read keeps the old value.
    v = parsed;
    // "2.5em" yields the token "2.5e", but parsing stops after "2.5"; the cursor advances by 3 and
    // "em" remains.
    pos_ += static_cast<std::size_t>(res.ptr - token.data());
    return *this;
}

StringInStream& StringInStream::operator>>(int& v) {
    std::string token;
    std::size_t used = 0;
    int parsed = 0;
    // Reading "12.7" as an int gives 12 and leaves ".7" for the next read. A value outside int's
    // range fails instead of wrapping.
    if (!parseNumberToken(token) || !parseIntegral(token, used, parsed)) {
        fail_ = true;
        return *this;
    }
    v = parsed;
    pos_ += used;
    return *this;
}

StringInStream& StringInStream::operator>>(long long& v) {
    std::string token;
    std::size_t used = 0;
    long long parsed = 0;
    // Same steps as for int, with the wider range: 3000000000 is accepted here.
    if (!parseNumberToken(token) || !parseIntegral(token, used, parsed)) {
        fail_ = true;
        return *this;
    }
    v = parsed;
    pos_ += used;
    return *this;
}

StringInStream& StringInStream::operator>>(bool& v) {
    skipWhite();
    const wchar_t* s = text_.c_str() + pos_;
    // The cursor never passes the end, so this cannot wrap; at the end it is 0 and no word
    // matches.
    const std::size_t left = text_.length() - pos_;
    auto startsWith = [&](const wchar_t* word) {
        const std::size_t n = std::wcslen(word);
        return left >= n && std::wmemcmp(s, word, n) == 0;
    };
    // Only the prefix is tested, so "10" reads as true and leaves "0" unread.
    if (startsWith(L"true")) {
        v = true;
        pos_ += 4;
    } else if (startsWith(L"false")) {
        v = false;
        pos_ += 5;
    } else if (startsWith(L"1")) {
        v = true;
        pos_ += 1;
    } else if (startsWith(L"0")) {
        v = false;
        pos_ += 1;
    } else fail_ = true;
    return *this;
}

StringInStream& StringInStream::operator>>(String& v) {
    skipWhite();
    if (eof()) {
        fail_ = true;
        return *this;
    }
    const std::size_t begin = pos_;
    while (!eof() && !isWhite(peek())) ++pos_;
    // At least one character was consumed here, so a block is made, and adopt() takes over its
    // single reference.
    v = String::adopt(StringVal::construct(text_.c_str() + begin, pos_ - begin));
    return *this;
}

}  // namespace Kv_1_1
