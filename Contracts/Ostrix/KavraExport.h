// The mark of the public API. libkavra.so is built with hidden visibility: its users reach only
// the classes and functions marked KAVRA_EXPORT, which the public headers alone declare
// (cmake/PublicHeaders.cmake, docs/architecture.md). A marked class exports all its members,
// its vtable and its typeinfo, which callers need to catch its exceptions and cast between its
// interfaces; KAVRA_HIDDEN keeps a nested class of an exported class inside the library.
#pragma once

#define KAVRA_EXPORT __attribute__((visibility("default")))
#define KAVRA_HIDDEN __attribute__((visibility("hidden")))
