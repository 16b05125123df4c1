// Fuzz target: arbitrary bytes as a received query or result document (the first byte chooses
// which). Reading either fails with the library's exception and leaves the document as it was,
// or gives a document whose method and content can be read, whose text reads back as the same
// document, and which answers a query as a server does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Ostrix/CException.h"
#include "XMLDOService/CXMLDOQuery.h"
#include "XMLDOService/CXMLDOResult.h"

using namespace kavra;
using ostrix::CStringRef;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::string text(const CStringRef& s) { return s ? s->getStringRef() : std::string("\x01null"); }

// Reads `xml` into a fresh document of type D, then checks what the text gives.
template <class D, class Content>
void readDocument(const CStringRef& xml, Content content) {
  D document;
  const std::string fresh = text(document.toXMLString(true));
  try {
    document.fromXMLString(xml);
  } catch (const ostrix::CException&) {
    check(text(document.toXMLString(true)) == fresh);
    return;
  }
  const std::string whole = text(document.toXMLString(true));
  D back(document.toXMLString(false));
  check(text(back.toXMLString(true)) == whole);
  check(text(back.method()) == text(document.method()));
  check(text(content(back)) == text(content(document)));

  // Changing a received document never fails for ordinary values.
  document.setMethod(ostrix::CSTR("m"));
  check(text(document.method()) == "m");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  CStringRef xml(new ostrix::CString(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (data[0] & 1) {
    readDocument<CXMLDOResult>(xml, [](const CXMLDOResult& r) { return r.result(); });
    return 0;
  }
  readDocument<CXMLDOQuery>(xml, [](const CXMLDOQuery& q) { return q.argument(); });
  // A query that reads answers as the server builds its result: method and handler's text.
  try {
    IXMLDOQueryRef query = IXMLDOQuery::New(xml);
    IXMLDOResultRef result = IXMLDOResult::New(query);
    check(text(result->method()) == text(query->method()));
    const CStringRef argument = query->argument();
    result->setResult(argument);
    IXMLDOResultRef received = IXMLDOResult::New(result->toXMLString(true));
    check(text(received->result()) == text(result->result()));
  } catch (const ostrix::CException&) {
  }
  return 0;
}
