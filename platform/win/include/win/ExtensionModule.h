#pragma once
// The extension-module layer of the host's application framework: a library that extends
// the host hands the framework a static record of itself while it is attached. This
// platform shares no resources between modules, so the layer only keeps the record.

#include "win/Types.h"

// The 40-byte record a library keeps for the framework (zeroed before initialisation).
struct AFX_EXTENSION_MODULE {
    BOOL initialized;
    HMODULE module;
    HMODULE resources;
    void* firstSharedClass;
    void* firstSharedFactory;
};
static_assert(sizeof(AFX_EXTENSION_MODULE) == 40, "the extension-module record has 40 bytes");

// Fills the record for `module`; non-zero on success (always here).
BOOL AfxInitExtensionModule(AFX_EXTENSION_MODULE& state, HMODULE module);
// Ends the record's use; `all` also ends shared resources (there are none here).
void AfxTermExtensionModule(AFX_EXTENSION_MODULE& state, BOOL all = FALSE);
