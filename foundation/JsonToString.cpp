#include "ambula/foundation/JsonToString.h"

#include <string>

#include <json/json.h>

namespace Ux::Ambula {

Kv_1_1::String& jsonToString(Kv_1_1::String& out, const Json::Value& value) {
    // The compact writer is deprecated in favour of the stream builder but still present;
    // its one-line form, with its number and escape forms, is the text wanted here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::FastWriter writer;
#pragma GCC diagnostic pop
    std::string text = writer.write(value);
    if (!text.empty()) text.pop_back();  // the writer's closing line feed
    out << text.c_str();                 // UTF-8, up to the terminating zero
    return out;
}

}  // namespace Ux::Ambula
