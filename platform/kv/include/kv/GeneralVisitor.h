#pragma once
// Kv_1_1::GeneralVisitor<T>: visits items of type T one at a time; the result is the
// visitor's own code (0 for success by convention).

namespace Kv_1_1 {

template <class T>
class GeneralVisitor {
public:
    virtual ~GeneralVisitor() = default;
    virtual int visit(T item) = 0;
};

}  // namespace Kv_1_1
