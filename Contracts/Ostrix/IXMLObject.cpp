#include "Ostrix/IXMLObject.h"

namespace ostrix {

// Out of line so that the interface's type information lives in one place.
IXMLObject::~IXMLObject() = default;

}  // namespace ostrix
