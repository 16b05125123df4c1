// The ready-made client for plain services: a reference-counted CDOClient that speaks the
// protocol every service answers.
#pragma once

#include "DOService/Client/CDOClient.h"
#include "Ostrix/CSharedObject.h"
#include "Ostrix/CString.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

class CDOGenericClient;
using CDOGenericClientRef = ostrix::TSharedRef<CDOGenericClient>;

class KAVRA_EXPORT CDOGenericClient : public ostrix::CSharedObject, public CDOClient {
 public:
  // A new client for services of `kind` (null: the empty kind), speaking PDOService; not
  // connected. Keep it in a CDOGenericClientRef: its last handle destroys it, closing its
  // connection.
  static CDOGenericClientRef New(const ostrix::CStringRef& kind);

 protected:
  explicit CDOGenericClient(const ostrix::CStringRef& kind);
  ~CDOGenericClient() override = default;
};

}  // namespace kavra
