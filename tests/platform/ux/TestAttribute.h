/*
 * Implements the attribute interface on a plain int, with its text form as the common ground for
 * assigning, copying and comparing. Nothing here notifies observers.
 */
#pragma once
// A minimal concrete attribute for the framework tests: an int value without the typed
// attribute machinery, and a location it remembers.

#include <istream>

#include "ux/AttrContainer.h"
#include "ux/Attribute.h"
#include "ux/ModelFormat.h"

namespace ux_test {

class TestAttribute : public Ux::Attribute {
public:
    explicit TestAttribute(int v = 0) : value(v) {}

    Kv_1_1::String toString() const override {
        Kv_1_1::String s;
        s << value;
        return s;
    }
    void assignFrom(const Kv_1_1::String& text, Ux::Observer*, void*) override { text >> value; }
    int readValueFrom(std::istream& stream, Ux::ReadContext*) override {
        return Ux::DataInFormat<int>::read(stream, value) ? Ux::IoStatus::OK : Ux::IoStatus::BAD_VALUE;
    }
    // The copy takes over the value but not the location, which stays null until it is set.
    Ux::Attribute* duplicate(CreateType, bool) const override { return new TestAttribute(value); }
    Ux::Attribute& copyValueFrom(const Ux::Attribute& other) override {
        // Going through text lets the source be an attribute of another class.
        other.toString() >> value;
        return *this;
    }
    // Equal text is enough, so attributes of different classes can be equal.
    bool isEqual(const Ux::Attribute& other) const override { return toString() == other.toString(); }
    Ux::AttrContainer* getLocation(unsigned) const override { return location; }
    bool setLocation(Ux::AttrContainer* container) override {
        location = container;
        return true;
    }

    int value;
    // A plain pointer that owns nothing, so the container must outlive its use.
    Ux::AttrContainer* location = nullptr;
};

}  // namespace ux_test
