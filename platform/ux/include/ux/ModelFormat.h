#pragma once
// The framework's stream format for attributes: a keyword text format and a bare-value form.
//
// Keyword text (format KEYWORD_TEXT = 2). A record is a sequence of items, one per line:
//
//     <keyword> <value>
//
// A keyword is a word of non-blank characters (UTF-8). The attribute keywords are the entries
// of Ux::Attribute::keyTable(): "flags" (token 1, the attribute's flags word as a decimal
// number, written when not zero) and "value" (token 3, the attribute's value). A record ends
// at the end of the stream or at the keyword "}" (END_OF_BLOCK), which closes the enclosing
// block: the record's reader leaves it current and hands it back to that block's reader.
//
// Values, the same in both formats:
//     int             decimal:                                   -42
//     double          at the stream's precision ("%g" style):    0.25   1e-05   inf
//     bool            true | false (1 and 0 are read too)
//     Kv_1_1::String  in double quotes, UTF-8; \" \\ \n \r escape:   "a \"b\""
//     vector<double>  "{", the elements, "}", blank separated:   { 1.5 2 }
//     Vec3d<double>   three doubles, blank separated:            1 2 3
// A value must be whole: "1.5x" is not a double.
//
// Bare value (format BARE_VALUE = 1): the value text alone, without keyword or line end.
//
// Status codes of the readers and writers (IoStatus): 0 success; 18 the stream reported an
// error; 19 an item's value is malformed or truncated; 23 an item of unknown keyword was
// skipped (to the end of its line); 27 no read or write context was given.

#include <iosfwd>
#include <memory>
#include <vector>

#include "kv/String.h"
#include "kv/Vec.h"

namespace Ux {

namespace IoStatus {
constexpr int OK = 0;
constexpr int STREAM_FAILED = 18;
constexpr int BAD_VALUE = 19;
constexpr int UNKNOWN_ITEM = 23;
constexpr int NO_CONTEXT = 27;
}  // namespace IoStatus

struct ModelFormat {
    static constexpr int BARE_VALUE = 1;
    static constexpr int KEYWORD_TEXT = 2;
    static constexpr wchar_t END_OF_BLOCK = L'}';

    static bool isEndOfBlock(const Kv_1_1::String& keyword) noexcept {
        return keyword.length() == 1 && keyword.c_str()[0] == END_OF_BLOCK;
    }
};

// Reads the keywords of a keyword-text stream. The current keyword is read on first demand
// and stays current until advance(); the item's value follows it on the stream.
class ModelInFormat {
public:
    explicit ModelInFormat(std::istream& stream) : stream_(&stream) {}

    std::istream& stream() const noexcept { return *stream_; }
    // The current keyword; the null string at the end of the stream.
    const Kv_1_1::String& keyword();
    // Consumes the current keyword; the next call of keyword() reads a new one.
    void advance() noexcept;
    // Leaves the current keyword to the enclosing block's reader.
    void setPropagateKeyword() noexcept { propagated_ = true; }
    bool isKeywordPropagated() const noexcept { return propagated_; }

private:
    std::istream* stream_;
    Kv_1_1::String keyword_;
    bool loaded_ = false;
    bool propagated_ = false;
};

// Writes items of a keyword-text stream.
class ModelOutFormat {
public:
    explicit ModelOutFormat(std::ostream& stream) : stream_(&stream) {}

    std::ostream& stream() const noexcept { return *stream_; }
    void beginItem(const Kv_1_1::String& keyword);
    void endItem();

private:
    std::ostream* stream_;
};

// What a reader shares between the records of one stream: the keyword reader.
class ReadContext {
public:
    // The keyword reader of the stream (a new one when the stream differs from the last).
    ModelInFormat& format(std::istream& stream);

private:
    std::unique_ptr<ModelInFormat> format_;
};

// How a writer writes: the format number and whether values equal to their type's zero
// value are written too.
class WriteContext {
public:
    explicit WriteContext(int formatNumber = ModelFormat::KEYWORD_TEXT, bool writeDefaultValues = false)
        : formatNumber_(formatNumber), writeDefaultValues_(writeDefaultValues) {}

    int formatNumber() const noexcept { return formatNumber_; }
    bool writeDefaultValues() const noexcept { return writeDefaultValues_; }

private:
    int formatNumber_;
    bool writeDefaultValues_;
};

// One writer's access to a stream; restores the stream's precision when it ends.
class WriteScope {
public:
    WriteScope(std::ostream& stream, const WriteContext& context);
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;
    ~WriteScope();

    ModelOutFormat& format() noexcept { return format_; }
    const WriteContext& context() const noexcept { return context_; }

private:
    ModelOutFormat format_;
    const WriteContext& context_;
    std::streamsize precision_;
};

// Value writers and readers. A reader leaves the value unchanged when it fails.
template <class T>
struct DataOutFormat {
    static void write(std::ostream& stream, const T& value);
};
template <class T>
struct DataInFormat {
    static bool read(std::istream& stream, T& value);
};

template <>
void DataOutFormat<int>::write(std::ostream&, const int&);
template <>
void DataOutFormat<double>::write(std::ostream&, const double&);
template <>
void DataOutFormat<bool>::write(std::ostream&, const bool&);
template <>
void DataOutFormat<Kv_1_1::String>::write(std::ostream&, const Kv_1_1::String&);
template <>
void DataOutFormat<std::vector<double>>::write(std::ostream&, const std::vector<double>&);
template <>
void DataOutFormat<Kv_1_1::Vec3d<double>>::write(std::ostream&, const Kv_1_1::Vec3d<double>&);

template <>
bool DataInFormat<int>::read(std::istream&, int&);
template <>
bool DataInFormat<double>::read(std::istream&, double&);
template <>
bool DataInFormat<bool>::read(std::istream&, bool&);
template <>
bool DataInFormat<Kv_1_1::String>::read(std::istream&, Kv_1_1::String&);
template <>
bool DataInFormat<std::vector<double>>::read(std::istream&, std::vector<double>&);
template <>
bool DataInFormat<Kv_1_1::Vec3d<double>>::read(std::istream&, Kv_1_1::Vec3d<double>&);

}  // namespace Ux
