#include "DOService/Client/IDOClient.h"

#include "DOService/Client/CDOGenericClient.h"
#include "Ostrix/CException.h"
#include "Ostrix/CNSAutoReleasePool.h"

namespace kavra {

unsigned long IDOClient::serviceStatus(const CURLRef& url) {
  try {
    [[maybe_unused]] ostrix::CNSAutoReleasePool pool;
    CDOGenericClientRef client = CDOGenericClient::New(nullptr);
    client->connect(url, nullptr);
    return client->status();
  } catch (const ostrix::CException& exception) {
    // A refused empty key tells the state: the three key-mismatch kinds 0xFE0114xx, 0xFE0115xx
    // and 0xFE0116xx mean protected, captured, and both.
    const ostrix::CException::ExceptionKind kind = exception.getKind();
    if ((kind >> 16) == 0xFE01) {
      switch ((kind >> 8) & 0xFF) {
        case 0x14: return kStatusProtected;
        case 0x15: return kStatusCaptured;
        case 0x16: return kStatusProtected | kStatusCaptured;
        default: break;
      }
    }
    throw;
  }
}

}  // namespace kavra
