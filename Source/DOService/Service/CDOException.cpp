#include "DOService/Service/CDOException.h"

namespace kavra {
namespace {

// Makes constructAndThrow give back a CDOException for every kind of the family, so that a
// client catching CDOException catches the errors its server raised.
const bool gDOKindsRegistered = [] {
  ostrix::CException::registerKind(kDOFirstErrorKind, kDOLastErrorKind,
                                   [](const ostrix::CExceptionData& data) {
                                     throw CDOException(data);
                                   });
  return true;
}();

}  // namespace
}  // namespace kavra
