// Ux::AttrContainer: JSON and keyword-text forms of a whole container.
#include <cmath>
#include <istream>
#include <ostream>
#include <string>

#include <json/value.h>

#include "ux/AttrContainer.h"
#include "ux/ModelFormat.h"

namespace Ux {

namespace {

// Both writeTo() and readItems() take the keyword from here, so the container's own name is
// written and recognised under one spelling.
const Kv_1_1::String& nameKeyword() {
    static const Kv_1_1::String keyword(L"name");
    return keyword;
}

// An attribute whose class is not registered gets 0xffffffff, which lands in the default branch of
// the switches below and is handled as plain text.
std::uint32_t typeCode(const Attribute& attribute) {
    std::uint32_t code = 0;
    return AttrTypes::codeOf(attribute, code) ? code : 0xffffffffu;
}

// The value is taken from the attribute's text form and parsed back into a number. Text that does
// not parse is kept as a JSON string, so no value is dropped.
Json::Value attributeToJson(const Attribute& attribute) {
    const Kv_1_1::String text = attribute.toString();
    switch (typeCode(attribute)) {
        case AttrTypes::DOUBLE: {
            double value = 0.0;
            // JSON has no Inf or NaN: those keep their text form.
            if ((text >> value) && std::isfinite(value)) return Json::Value(value);
            break;
        }
        case AttrTypes::INT: {
            int value = 0;
            if (text >> value) return Json::Value(value);
            break;
        }
        default:
            break;
    }
    return Json::Value(text.toUtf8());
}

// The text that a JSON value gives an attribute, or false when it does not fit its type.
bool jsonToText(const Attribute& attribute, const Json::Value& json, Kv_1_1::String& text) {
    switch (typeCode(attribute)) {
        case AttrTypes::DOUBLE: {
            if (json.isNumeric()) {
                // The text is emptied first because << appends to what is already there.
                text = Kv_1_1::String();
                text << json.asDouble();
                return true;
            }
            double value = 0.0;
            // A string is accepted only when it parses as a double. Non-finite values, which
            // attributeToJson() keeps as strings, come back this way as far as >> can read them.
            return json.isString() && (text = Kv_1_1::toKvString(json.asString())) >> value;
        }
        case AttrTypes::INT: {
            // A fraction such as 2.5, a number beyond the range of int and a string such as "7"
            // are all refused here.
            if (!json.isInt()) return false;
            text = Kv_1_1::String();
            text << json.asInt();
            return true;
        }
        default:
            if (!json.isString()) return false;
            text = Kv_1_1::toKvString(json.asString());
            return true;
    }
}

// Whether a text is a valid value of the attribute's type (a number for numbers).
bool fitsType(const Attribute& attribute, const Kv_1_1::String& text) {
    switch (typeCode(attribute)) {
        case AttrTypes::DOUBLE: {
            double value = 0.0;
            return text >> value;
        }
        case AttrTypes::INT: {
            int value = 0;
            return text >> value;
        }
        default:
            return true;
    }
}

// Removing '\r' as well lets lines that end in CRLF compare equal to "{" and "}". A blank line
// gives an empty string.
std::string trimmed(const std::string& line) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    const auto last = line.find_last_not_of(" \t\r");
    return line.substr(first, last - first + 1);
}

// Inside a block, both a lone "{" and a line such as "child {" open a further level; "child{"
// without the space does not.
bool opensBlock(const std::string& line) {
    const std::string t = trimmed(line);
    return t == "{" || (t.size() >= 2 && t.compare(t.size() - 2, 2, " {") == 0);
}

// Skips the rest of an unknown item: its line, and when that opens a block, the whole block.
// False when the stream ends inside the block.
bool skipItem(std::istream& stream) {
    // The keyword has already been consumed, so this reads only what follows it on the line: for
    // "child {" that is the brace alone.
    std::string line;
    std::getline(stream, line);
    if (trimmed(line) != "{") return true;
    // Nested blocks are counted so that an inner "}" does not end the skip: after the opening
    // brace, the lines "b {", "}", "}" take depth from 1 to 2, 1 and 0.
    for (int depth = 1; depth > 0;) {
        if (!std::getline(stream, line)) {
            // A getline that finds nothing at the end also sets failbit; this leaves only eofbit,
            // while a bad stream keeps its state.
            if (stream.eof() && !stream.bad()) stream.clear(std::ios::eofbit);
            return false;
        }
        if (trimmed(line) == "}") --depth;
        else if (opensBlock(line)) ++depth;
    }
    return true;
}

}  // namespace

// Children are converted recursively after the attributes, so a child whose key equals an
// attribute's name replaces that entry.
Json::Value AttrContainer::toJson() const {
    Json::Value json(Json::objectValue);
    attributeVisitor([&json](unsigned, const Kv_1_1::String& name, Attribute& attribute) {
        if (!name.isEmpty()) json[name.toUtf8()] = attributeToJson(attribute);
        return true;
    });
    // The token is the index into fieldBlock_ and also the key into fieldNames_; empty slots are
    // passed over.
    for (unsigned token = 0; token < fieldBlock_.size(); ++token)
        if (const AttrContainer* child = fieldBlock_[token].get())
            json[fieldNames_.tokenToKey(token).toUtf8()] = child->toJson();
    return json;
}

// Merges the JSON into the container: members it does not mention keep their values. A key that is
// unknown or does not fit makes the result false but does not stop the others, so false can still
// mean a partial update.
bool AttrContainer::updateFromJson(const Json::Value& json) {
    if (!json.isObject()) return false;
    bool all = true;
    for (auto it = json.begin(); it != json.end(); ++it) {
        const Kv_1_1::String key = Kv_1_1::toKvString(it.name());
        // An attribute takes precedence over a child of the same name, as it does in readItems().
        if (Attribute* attribute = findAttribute(key)) {
            Kv_1_1::String text;
            if (jsonToText(*attribute, *it, text)) attribute->assignFrom(text, nullptr, nullptr);
            else all = false;
        } else if (AttrContainer* child = getField(getFieldToken(key))) {
            // The child is updated before all is tested; with the operands swapped, one earlier
            // failure would skip every later child.
            all = child->updateFromJson(*it) && all;
        } else {
            all = false;
        }
    }
    return all;
}

int AttrContainer::writeTo(std::ostream& stream, WriteContext* context) const {
    if (context == nullptr) return IoStatus::NO_CONTEXT;
    {
        // The inner braces end this scope before the stream state is tested below.
        WriteScope scope(stream, *context);
        ModelOutFormat& out = scope.format();
        if (!name_.isEmpty()) {
            out.beginItem(nameKeyword());
            DataOutFormat<Kv_1_1::String>::write(stream, name_);
            out.endItem();
        }
        attributeVisitor([&](unsigned, const Kv_1_1::String& name, Attribute& attribute) {
            if (name.isEmpty()) return true;
            out.beginItem(name);
            DataOutFormat<Kv_1_1::String>::write(stream, attribute.toString());
            out.endItem();
            return true;
        });
        for (unsigned token = 0; token < fieldBlock_.size(); ++token) {
            const AttrContainer* child = fieldBlock_[token].get();
            if (child == nullptr) continue;
            out.beginItem(fieldNames_.tokenToKey(token));
            // The brace is written as the value of the child's item, which is where readItems()
            // and skipItem() look for it. The child's items follow, then a closing brace on its
            // own line.
            stream << '{';
            out.endItem();
            const int status = child->writeTo(stream, context);
            if (status != IoStatus::OK) return status;
            stream << "}\n";
        }
    }
    return stream.rdstate() != std::ios::goodbit ? IoStatus::STREAM_FAILED : IoStatus::OK;
}

int AttrContainer::readFrom(std::istream& stream, ReadContext* context) {
    if (context == nullptr) return IoStatus::NO_CONTEXT;
    return readItems(stream, *context);
}

// Handles one block, recursing for children. Unknown items are skipped and reported as
// UNKNOWN_ITEM at the end, whereas a bad value stops at once and leaves the items read before it
// assigned.
int AttrContainer::readItems(std::istream& stream, ReadContext& context) {
    ModelInFormat& in = context.format(stream);
    int result = IoStatus::OK;
    for (;;) {
        const Kv_1_1::String keyword = in.keyword();
        if (keyword.isEmpty()) break;
        if (ModelFormat::isEndOfBlock(keyword)) {
            // Hands the end-of-block keyword on to the enclosing call, which checks for it after
            // the child has returned.
            in.setPropagateKeyword();
            break;
        }
        Attribute* attribute = findAttribute(keyword);
        if (attribute != nullptr || (keyword == nameKeyword())) {
            Kv_1_1::String text;
            if (!DataInFormat<Kv_1_1::String>::read(stream, text))
                return stream.bad() ? IoStatus::STREAM_FAILED : IoStatus::BAD_VALUE;
            if (attribute == nullptr) {
                setName(text, 0);
            } else {
                // Checked before assigning, so a text of the wrong type leaves the attribute as it
                // was.
                if (!fitsType(*attribute, text)) return IoStatus::BAD_VALUE;
                attribute->assignFrom(text, nullptr, nullptr);
            }
        } else if (AttrContainer* child = getField(getFieldToken(keyword))) {
            std::string open;
            if (!(stream >> open) || open != "{") return IoStatus::BAD_VALUE;
            // Moves past the brace so that the child starts at its own first keyword.
            in.advance();
            const int status = child->readItems(stream, context);
            if (status != IoStatus::OK && status != IoStatus::UNKNOWN_ITEM) return status;
            // An unknown item inside a child does not end the reading but is passed up to the
            // outermost caller.
            if (status != IoStatus::OK) result = status;
            // The child's record must end with its own end-of-block keyword.
            if (!ModelFormat::isEndOfBlock(in.keyword())) return IoStatus::BAD_VALUE;
        } else {
            if (!skipItem(stream)) return IoStatus::BAD_VALUE;
            result = IoStatus::UNKNOWN_ITEM;
        }
        in.advance();
    }
    return result;
}

}  // namespace Ux
