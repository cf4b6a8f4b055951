#pragma once
// jsonToString: appends a JSON value, in compact form, to a framework string.

#include "kv/String.h"

namespace Json {
class Value;
}

namespace Ux::Ambula {

// Appends value as the compact JSON writer prints it, without its closing line feed (a
// string value in double quotes with JSON escapes); returns out.
Kv_1_1::String& jsonToString(Kv_1_1::String& out, const Json::Value& value);

}  // namespace Ux::Ambula
