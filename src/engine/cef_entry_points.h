// The entry points of the engine module: plain C symbols resolved by name at
// run time. Objects cross as the C++ interfaces of cef.h (same compiler).
#pragma once

#include "engine/cef.h"
#include "engine/cef_entry_point_list.h"
#include "engine/module_identity.h"

struct CefEntryPoints {
#define CEF_ENTRY_POINT_FIELD(name, result, params) result(*name) params = nullptr;
  CEF_ENTRY_POINTS(CEF_ENTRY_POINT_FIELD)
#undef CEF_ENTRY_POINT_FIELD
};

// Fills `table` through `lookup` (symbol name -> address, null when absent).
// Returns the symbol of the first entry point missing, or null when all are there.
template <class Lookup>
const char* ResolveEntryPoints(CefEntryPoints& table, Lookup&& lookup) {
#define CEF_RESOLVE_ENTRY_POINT(name, result, params)                        \
  table.name = reinterpret_cast<result(*) params>(lookup("cef_" #name));    \
  if (!table.name) return "cef_" #name;
  CEF_ENTRY_POINTS(CEF_RESOLVE_ENTRY_POINT)
#undef CEF_RESOLVE_ENTRY_POINT
  return nullptr;
}

// The table in use: filled by LoadEngine from the module, or by a test's fake.
CefEntryPoints& CefApi();
