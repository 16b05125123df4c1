// A program outside the kavra tree, built against an installed kavra (CI builds it with
// pkg-config and with find_package): it makes an advertisement record and prints its DNS-SD
// instance name and XML, so that headers, library and link flags are all exercised. It touches
// no network.
#include <iostream>

#include "Advertising/IAdvertisement.h"
#include "Ostrix/CString.h"
#include "Ostrix/CURL.h"

int main() {
  using ostrix::CSTR;
  const kavra::IAdvertisementRef ad = kavra::IAdvertisement::New(
      CSTR("1B4E28BA-2FA1-11D2-883F-0016D3CCA427"), CSTR("consumer"), CSTR("kavra.consumer"),
      CSTR("a program built against the installed library"), nullptr, nullptr, 0,
      CURL::New("tcp://127.0.0.1:7000"), false, -1);
  std::cout << "consumer: " << ad->uniqueName()->getStringRef() << "\n"
            << "consumer: format " << kavra::IAdvertisement::curVersion()->getStringRef() << "\n";
  return ad->serviceKind()->getStringRef() == "kavra.consumer" ? 0 : 1;
}
