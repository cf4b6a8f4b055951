// The end-to-end example of the library on the built-in synthetic rig.

#include <iostream>

int main() {
    std::cout << "AmbulaAlgorithms example: the bundle adjustment on the synthetic rig is not built yet;\n"
                 "this program only proves that the library builds and links.\n";
    return 0;
}
