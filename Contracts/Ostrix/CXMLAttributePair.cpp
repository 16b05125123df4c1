/*
 * Stores the two handles by moving them, turning C strings into shared texts through CSTR first;
 * neither name nor value is checked here.
 */
#include "Ostrix/CXMLAttributePair.h"

#include <utility>

namespace ostrix {

CXMLAttributePair::CXMLAttributePair(CStringRef name, CStringRef value) noexcept
    : _name(std::move(name)), _value(std::move(value)) {}

CXMLAttributePair::CXMLAttributePair(const char* name, CStringRef value)
    : _name(CSTR(name)), _value(std::move(value)) {}

CXMLAttributePair::CXMLAttributePair(const char* name, const char* value)
    : _name(CSTR(name)), _value(CSTR(value)) {}

}  // namespace ostrix
