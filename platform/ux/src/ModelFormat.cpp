/*
 * Writes model values as blank-separated text and reads them back. An item is a keyword, its value
 * and a line end; ModelInFormat holds the keyword as a one-word lookahead, while the DataInFormat
 * readers take the value straight from the same stream. The readers return false on malformed
 * input and assign the target only after the whole value has parsed, but the input consumed up to
 * that point is not put back.
 */
#include "ux/ModelFormat.h"

#include <charconv>
#include <istream>
#include <ostream>
#include <string>
#include <system_error>

namespace Ux {

namespace {

// Reads the next blank-delimited word. At a clean end of the stream the fail bit that the
// extraction sets is cleared again, so the stream stays usable for its owner.
bool readWord(std::istream& stream, std::string& word) {
    word.clear();
    if (stream >> word) return true;
    if (stream.eof() && !stream.bad()) stream.clear(std::ios::eofbit);
    return false;
}

// Parses a whole word as a number; a trailing character or a leading '+' fails.
template <class T>
bool parseWhole(const std::string& word, T& value) {
    T parsed{};
    const char* end = word.data() + word.size();
    const auto res = std::from_chars(word.data(), end, parsed);
    // "12x" parses as 12 but stops at the x, so the end check rejects it; an empty word or a
    // number too large for T is rejected through the error code.
    if (res.ec != std::errc() || res.ptr != end) return false;
    value = parsed;
    return true;
}

template <class T>
bool readNumber(std::istream& stream, T& value) {
    std::string word;
    return readWord(stream, word) && parseWhole(word, value);
}

}  // namespace

// Extracts a word on the first call and returns the same one until advance() is called. At the end
// of the stream the keyword is empty, and that result is cached too.
const Kv_1_1::String& ModelInFormat::keyword() {
    if (!loaded_) {
        std::string word;
        keyword_ = readWord(*stream_, word) ? Kv_1_1::toKvString(word) : Kv_1_1::String();
        loaded_ = true;
    }
    return keyword_;
}

// Reads nothing itself; it only makes the next keyword() call extract a new word. The item's value
// must have been read by then, or its first word would be taken as the keyword.
void ModelInFormat::advance() noexcept {
    loaded_ = false;
    propagated_ = false;
}

void ModelOutFormat::beginItem(const Kv_1_1::String& keyword) { *stream_ << keyword.toUtf8() << ' '; }

void ModelOutFormat::endItem() { *stream_ << '\n'; }

// Reuses the reader while the stream is the same object, because a new one would lose a keyword
// already extracted from the stream. Passing a different stream drops the old reader and its
// lookahead.
ModelInFormat& ReadContext::format(std::istream& stream) {
    if (!format_ || &format_->stream() != &stream) format_ = std::make_unique<ModelInFormat>(stream);
    return *format_;
}

WriteScope::WriteScope(std::ostream& stream, const WriteContext& context)
    : format_(stream), context_(context), precision_(stream.precision()) {}

// Puts back the precision saved by the constructor, so a change made while writing does not leak
// to the stream's owner.
WriteScope::~WriteScope() { format_.stream().precision(precision_); }

template <>
void DataOutFormat<int>::write(std::ostream& stream, const int& value) {
    stream << value;
}

template <>
void DataOutFormat<double>::write(std::ostream& stream, const double& value) {
    stream << value;
}

template <>
void DataOutFormat<bool>::write(std::ostream& stream, const bool& value) {
    stream << (value ? "true" : "false");
}

template <>
void DataOutFormat<Kv_1_1::String>::write(std::ostream& stream, const Kv_1_1::String& value) {
    stream << '"';
    // Escaping byte by byte is sound for UTF-8, since the bytes of a multi-byte character are all
    // 0x80 or above and cannot equal a quote, backslash or line end.
    for (const char c : value.toUtf8()) {
        switch (c) {
            case '"':
                stream << "\\\"";
                break;
            case '\\':
                stream << "\\\\";
                break;
            case '\n':
                stream << "\\n";
                break;
            case '\r':
                stream << "\\r";
                break;
            default:
                stream << c;
        }
    }
    stream << '"';
}

// The blanks around the braces are part of the format, because the reader compares whole words: 1
// and 2.5 become "{ 1 2.5 }", and an empty vector becomes "{ }".
template <>
void DataOutFormat<std::vector<double>>::write(std::ostream& stream, const std::vector<double>& value) {
    stream << '{';
    for (const double v : value) stream << ' ' << v;
    stream << " }";
}

template <>
void DataOutFormat<Kv_1_1::Vec3d<double>>::write(std::ostream& stream, const Kv_1_1::Vec3d<double>& value) {
    stream << value.x << ' ' << value.y << ' ' << value.z;
}

template <>
bool DataInFormat<int>::read(std::istream& stream, int& value) {
    return readNumber(stream, value);
}

template <>
bool DataInFormat<double>::read(std::istream& stream, double& value) {
    return readNumber(stream, value);
}

template <>
bool DataInFormat<bool>::read(std::istream& stream, bool& value) {
    std::string word;
    if (!readWord(stream, word)) return false;
    if (word == "true" || word == "1") value = true;
    else if (word == "false" || word == "0") value = false;
    else return false;
    return true;
}

template <>
bool DataInFormat<Kv_1_1::String>::read(std::istream& stream, Kv_1_1::String& value) {
    stream >> std::ws;
    if (stream.get() != '"') return false;
    std::string text;
    // c is an int so that the end of the stream stays distinct from every byte value. An escaped
    // quote does not end the loop, because the condition tests only the next character fetched
    // after it has been stored.
    for (int c = stream.get(); c != '"'; c = stream.get()) {
        if (c == std::char_traits<char>::eof()) return false;
        if (c == '\\') {
            switch (stream.get()) {
                case '"':
                    c = '"';
                    break;
                case '\\':
                    c = '\\';
                    break;
                case 'n':
                    c = '\n';
                    break;
                case 'r':
                    c = '\r';
                    break;
                default:
                    return false;
            }
        }
        text.push_back(static_cast<char>(c));
    }
    value = Kv_1_1::toKvString(text);
    return true;
}

template <>
bool DataInFormat<std::vector<double>>::read(std::istream& stream, std::vector<double>& value) {
    std::string word;
    if (!readWord(stream, word) || word != "{") return false;
    std::vector<double> elements;
    for (;;) {
        if (!readWord(stream, word)) return false;  // no closing brace
        if (word == "}") break;
        double element = 0.0;
        if (!parseWhole(word, element)) return false;
        elements.push_back(element);
    }
    value = std::move(elements);
    return true;
}

template <>
bool DataInFormat<Kv_1_1::Vec3d<double>>::read(std::istream& stream, Kv_1_1::Vec3d<double>& value) {
    Kv_1_1::Vec3d<double> v;
    if (!readNumber(stream, v.x) || !readNumber(stream, v.y) || !readNumber(stream, v.z)) return false;
    value = v;
    return true;
}

}  // namespace Ux
