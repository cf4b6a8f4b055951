// A host program built against the installed package: it raises and catches one of the
// library's own exceptions.
#include <iostream>

#include "ambula/foundation/Exceptions.h"

int main() {
    try {
        throw Ux::Ambula::CancelException(L"consumer", L"main", 1);
    } catch (const std::exception& e) {
        std::cout << e.what() << "\n";
        return 0;
    }
    return 1;
}
