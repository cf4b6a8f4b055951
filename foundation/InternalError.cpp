#include "ambula/foundation/InternalError.h"

#include <cstring>
#include <string>

#include "ambula/foundation/Exceptions.h"
#include "ux/Exceptions.h"

namespace Ux::Ambula {

namespace {

bool startsWith(const std::string& s, std::size_t pos, const char* word) {
    return s.compare(pos, std::strlen(word), word) == 0;
}

// Index of the ')' that closes the '(' at open.
std::size_t closingParen(const std::string& s, std::size_t open) {
    int depth = 0;
    for (std::size_t i = open; i < s.size(); ++i) {
        if (s[i] == '(') ++depth;
        else if (s[i] == ')' && --depth == 0) return i;
    }
    return std::string::npos;
}

// Index of the first '(' at angle-bracket depth 0 at or after from that opens a
// parameter list (the parentheses of "operator()" are part of the name).
std::size_t parameterList(const std::string& s, std::size_t from) {
    int angle = 0;
    for (std::size_t i = from; i < s.size(); ++i) {
        if (startsWith(s, i, "operator()")) {
            i += std::strlen("operator()") - 1;
            continue;
        }
        if (startsWith(s, i, "operator ()")) {
            i += std::strlen("operator ()") - 1;
            continue;
        }
        const char c = s[i];
        if (c == '<') ++angle;
        else if (c == '>' && angle > 0) --angle;
        else if (c == '(' && angle == 0) return i;
    }
    return std::string::npos;
}

// Past the qualifiers that may follow a parameter list (" const", " &&", ...).
std::size_t skipQualifiers(const std::string& s, std::size_t closing) {
    static const char* const qualifiers[] = {" const", " volatile", " &&", " &", " noexcept"};
    std::size_t pos = closing + 1;
    for (bool found = true; found;) {
        found = false;
        for (const char* q : qualifiers) {
            if (startsWith(s, pos, q)) {
                pos += std::strlen(q);
                found = true;
            }
        }
    }
    return pos;
}

}  // namespace

Kv_1_1::String qualifiedFunctionName(const char* prettyFunction) {
    if (prettyFunction == nullptr) return Kv_1_1::String();
    std::string s(prettyFunction);
    if (const std::size_t with = s.rfind(" [with "); with != std::string::npos) s.erase(with);

    const std::size_t open = parameterList(s, 0);
    if (open == std::string::npos) return Kv_1_1::toKvString(s);

    // The name begins after the last space at depth 0 before its parameter list; what
    // lies before that space is the return type.
    std::size_t begin = 0;
    int angle = 0;
    for (std::size_t i = 0; i < open; ++i) {
        const char c = s[i];
        if (c == '<') ++angle;
        else if (c == '>' && angle > 0) --angle;
        else if (c == ' ' && angle == 0) begin = i + 1;
    }
    std::string name = s.substr(begin, open - begin);

    // Components after the parameter list name lambdas (or local classes) inside it.
    std::size_t close = closingParen(s, open);
    bool lambda = false;
    while (close != std::string::npos && startsWith(s, skipQualifiers(s, close), "::")) {
        const std::size_t start = skipQualifiers(s, close) + 2;
        const std::size_t next = parameterList(s, start);
        const std::size_t end = next == std::string::npos ? s.size() : next;
        std::string component = s.substr(start, end - start);
        lambda = startsWith(component, 0, "<lambda");
        name += "::" + component;
        close = next == std::string::npos ? std::string::npos : closingParen(s, next);
    }
    if (lambda) name += "::operator ()";
    return Kv_1_1::toKvString(name);
}

Kv_1_1::String sourceFileName(const char* path) {
    if (path == nullptr) return Kv_1_1::String();
    std::string s(path);
    if (const std::size_t slash = s.find_last_of("/\\"); slash != std::string::npos) s.erase(0, slash + 1);
    if (const std::size_t dot = s.rfind('.'); dot != std::string::npos && dot > 0) s.erase(dot);
    return Kv_1_1::toKvString(s);
}

void throwInternalError(const Kv_1_1::String& message, const Kv_1_1::String& function, const char* file,
                        unsigned int line) {
    throw Ux::InternalErrorException(message, function, sourceFileName(file), line);
}

void checkCancel(const std::shared_ptr<Ux::ICancelInfo>& cancel, const char* prettyFunction, const char* file,
                 unsigned int line) {
    if (cancel && cancel->isCancelled())
        throw CancelException(qualifiedFunctionName(prettyFunction), sourceFileName(file), line);
}

}  // namespace Ux::Ambula
