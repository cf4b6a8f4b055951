/*
 * Fills the record with the library's handle, which also serves for resources, and zeroes it on
 * termination.
 */
#include "win/ExtensionModule.h"

BOOL AfxInitExtensionModule(AFX_EXTENSION_MODULE& state, HMODULE module) {
    state.initialized = TRUE;
    state.module = module;
    state.resources = module;
    return TRUE;
}

void AfxTermExtensionModule(AFX_EXTENSION_MODULE& state, BOOL /*all*/) { state = AFX_EXTENSION_MODULE{}; }
