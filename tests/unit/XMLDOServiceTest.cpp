// XML query services: the server's method table, its answers and failures, and a client talking
// to a real server over loopback TCP (what reaches the handlers, what comes back, what the
// client refuses to send).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DOService/Service/CDOException.h"
#include "Ostrix/CException.h"
#include "XMLDOService/Client/CXMLDOClient.h"
#include "XMLDOService/Server/CXMLDOServer.h"
#include "XMLDOService/Service/CXMLDOService.h"
#include "XMLDOService/Service/PXMLDOService.h"
#include "support/DOServiceTestSupport.h"

namespace kavra {
namespace {

using ostrix::CException;
using ostrix::CExceptionData;
using ostrix::CSTR;
using ostrix::CStringRef;
using test::thrown;

// Makes a null string visible in comparisons, so a missing result and an empty one do not look
// alike.
std::string text(const CStringRef& s) { return s ? s->getStringRef() : std::string("<null>"); }

using Entry = CXMLDOServer::XMLDOQueryMethodTableEntry;

// A vended object that counts the queries that arrive, whatever becomes of them.
class CCountingService : public CXMLDOService {
 public:
  explicit CCountingService(IXMLDOService* service) : CXMLDOService(service) {}
  // Counts before handing the call on, so a query that the base class then refuses is counted too.
  // Calls of other methods pass through uncounted.
  CRemoteValue performSelector(const CRemoteMethod& method, CRemoteArguments& args) override {
    if (method.index() == PXMLDOService::kDoQueryMethod) ++queries;
    return CXMLDOService::performSelector(method, args);
  }
  std::atomic<int> queries{0};
};

// A query server with a table of its own members and of free callables.
class CQueryServer : public CXMLDOServer {
 public:
  // With no target given, handlers run on the server itself. The counting service replaces the
  // vended object in the body, once the base class is constructed, so that remote calls pass
  // through the counter first.
  explicit CQueryServer(const Entry* table = kMethods, IXMLDOService* target = nullptr)
      : CXMLDOServer(CSTR("queries"), CSTR("test.query"), CSTR("a query service of the tests"),
                     table, CSTR("query-id"), target, nullptr),
        counter(new CCountingService(this)) {
    setVendedObject(counter);
    setBusy(false);
  }

  // Logs the argument before returning it unchanged; a null one is logged as "<null>". The log is
  // a plain vector, so while the server runs on another thread it must be read on that thread.
  CStringRef echo(const CStringRef& argument) {
    arguments.push_back(text(argument));
    return argument;
  }

  // Declared without a size: the rows are counted at the definition below the class.
  static const Entry kMethods[];
  std::vector<std::string> arguments;  // what echo was given
  ostrix::TSharedRef<CCountingService> counter;
};

// The rows cover the table's edge cases: a member function wrapped by handler(), free callables
// that get the target as a parameter, a repeated name, a name without a handler, and a row behind
// the null name that ends the table.
const Entry CQueryServer::kMethods[] = {
    {"echo", CXMLDOServer::handler(&CQueryServer::echo)},
    {"first", [](IXMLDOService&, const CStringRef&) { return CSTR("first row"); }},
    {"first", [](IXMLDOService&, const CStringRef&) { return CSTR("second row"); }},
    {"nothing", [](IXMLDOService&, const CStringRef&) { return CStringRef(); }},
    {"kind", [](IXMLDOService& target, const CStringRef&) { return target.kind(); }},
    {"param",
     [](IXMLDOService&, const CStringRef&) -> CStringRef {
       // The lambdas that only throw need the written return type; without a return statement it
       // would be deduced as void and not fit the table.
       throw ostrix::CParamException("no job with that number");
     }},
    {"busy",
     [](IXMLDOService&, const CStringRef&) -> CStringRef {
       CDOException::Raise(kDOServerAlreadyAdvertising);
     }},
    {"foreign",
     [](IXMLDOService&, const CStringRef&) -> CStringRef {
       // An exception from outside the CException family, to show what becomes of one that the
       // service does not know.
       throw std::runtime_error("out of frames");
     }},
    {"unset", nullptr},
    {nullptr, nullptr},
    {"afterTheEnd", [](IXMLDOService&, const CStringRef&) { return CSTR("never"); }},
};

IXMLDOQueryRef query(const char* method, const char* argument = nullptr) {
  IXMLDOQueryRef q = IXMLDOQuery::New();
  q->setMethod(CSTR(method));
  q->setArgument(CSTR(argument));
  return q;
}

// The kind and the ID are those that CQueryServer gives its base class, so the two places must
// change together. For "unset" the text becomes "method unset not found in service test.query with
// id query-id".
const char* const kNotFound = "method %s not found in service test.query with id query-id";

std::string notFound(const std::string& method) {
  return ostrix::CString::sprintf(kNotFound, method.c_str())->getStringRef();
}

TEST(CXMLDOServer, TheTableEndsAtTheFirstNullNameAndItsFirstRowOfANameCounts) {
  CQueryServer server;
  std::vector<std::string> names;
  // Nine rows stand before the end mark, but "first" appears twice, so eight names are left. They
  // come out in alphabetical order, not in table order.
  for (const auto& [name, handler] : server.methods()) names.push_back(text(name));
  EXPECT_EQ(names, (std::vector<std::string>{"busy", "echo", "first", "foreign", "kind",
                                             "nothing", "param", "unset"}));
  EXPECT_EQ(text(server.doQuery(query("first"))->result()), "first row");
  // The handler returns its target's kind, so this answer shows that a server without a separate
  // target passes itself.
  EXPECT_EQ(text(server.doQuery(query("kind"))->result()), "test.query");

  const CExceptionData missing = thrown([&] { server.doQuery(query("afterTheEnd")); });
  EXPECT_EQ(missing.type, CException::kParamException);
  EXPECT_EQ(missing.message, notFound("afterTheEnd"));
  // "unset" is listed by methods() yet has a null handler; calling it fails just as an unknown
  // name does.
  EXPECT_EQ(thrown([&] { server.doQuery(query("unset")); }).message, notFound("unset"));

  // A table whose first row ends it, and no table at all: nothing is found.
  const Entry empty[] = {{nullptr, CXMLDOServer::handler(&CQueryServer::echo)}};
  // The cast gives both elements one type; a bare nullptr would keep the list's element type from
  // being deduced. In `empty` the row does have a handler, so it is the null name alone that ends
  // a table.
  for (const Entry* table : {empty, static_cast<const Entry*>(nullptr)}) {
    CQueryServer bare(table);
    EXPECT_TRUE(bare.methods().empty());
    EXPECT_EQ(thrown([&] { bare.doQuery(query("echo", "x")); }).message, notFound("echo"));
    // A query without a method is looked up under the empty name, which leaves nothing between
    // "method" and "not found" in the message.
    EXPECT_EQ(thrown([&] { bare.doQuery(IXMLDOQuery::New()); }).message, notFound(""));
  }
}

TEST(CXMLDOServer, AResultCarriesTheMethodAndWhatTheHandlerGave) {
  CQueryServer server;
  IXMLDOResultRef echoed = server.doQuery(query("echo", "<job id=\"7\"><frame>1</frame></job>"));
  EXPECT_EQ(text(echoed->method()), "echo");
  EXPECT_EQ(text(echoed->result()), "<job id=\"7\"><frame>1</frame></job>");
  EXPECT_EQ(server.arguments, std::vector<std::string>{"<job id=\"7\"><frame>1</frame></job>"});

  // A handler's null is not a failure: the result still carries the method, its element is written
  // empty, and it reads back as null.
  IXMLDOResultRef nothing = server.doQuery(query("nothing", "ignored"));
  EXPECT_EQ(text(nothing->method()), "nothing");
  EXPECT_EQ(text(nothing->result()), "<null>");
  EXPECT_EQ(text(nothing->toXMLString(false)),
            "<do-result><method>nothing</method><result/></do-result>");

  EXPECT_EQ(thrown([&] { server.doQuery(IXMLDOQueryRef()); }).message, "Error: query is null!");
}

// The handlers' calls go to the target, when there is one.
class CTarget : public CQueryServer {
 public:
  // Has no methods of its own, so a query can reach its echo only through the table of a server
  // that names it as target.
  CTarget() : CQueryServer(nullptr) {}
};

TEST(CXMLDOServer, HandlersAreCalledOnTheTarget) {
  CTarget target;
  // The target is declared before the server that points to it and so outlives it.
  CQueryServer server(CQueryServer::kMethods, &target);
  EXPECT_EQ(&server.target(), static_cast<IXMLDOService*>(&target));
  server.doQuery(query("echo", "to the target"));
  EXPECT_TRUE(server.arguments.empty());
  EXPECT_EQ(target.arguments, std::vector<std::string>{"to the target"});

  // A member handler of a class that the target is not.
  class COther : public CXMLDOServer {
   public:
    // Derives from CXMLDOServer but not from CQueryServer, so echo cannot be called on it.
    COther() : CXMLDOServer(CSTR("o"), CSTR("o"), CSTR("o"), nullptr, nullptr, nullptr, nullptr) {}
  } other;
  // Construction accepts the mismatched target; it comes to light only when the member handler is
  // called.
  CQueryServer misdirected(CQueryServer::kMethods, &other);
  const CExceptionData wrong = thrown([&] { misdirected.doQuery(query("echo")); });
  EXPECT_EQ(wrong.type, CException::kParamException);
  EXPECT_EQ(wrong.message, "handler target is not of the method's class");
}

TEST(CXMLDOService, ReachesItsServiceAsAnXMLService) {
  CQueryServer server;
  EXPECT_EQ(server.counter->getService(), static_cast<IXMLDOService*>(&server));
  // A service may be created around null; the failure comes when the service is asked for.
  const CExceptionData none = thrown([] { CXMLDOService::newWithService(nullptr)->getService(); });
  EXPECT_EQ(none.type, CException::kNullPointerException);
  EXPECT_EQ(none.message, "Error: Could not cast to IXMLDOService*!");
  // Outside an authenticated connection the query is refused and the document left alone.
  DOString document{CSTR("<do-query><method>echo</method></do-query>")};
  // The call is made directly, with no connection behind it. The refusal comes back as a returned
  // text, not as an exception, and neither the document nor the handler is touched.
  const CStringRef error = server.counter->doQuery(document);
  EXPECT_NE(text(error).find("client not authenticated"), std::string::npos) << text(error);
  EXPECT_EQ(text(document.text), "<do-query><method>echo</method></do-query>");
  EXPECT_TRUE(server.arguments.empty());
}

TEST(PXMLDOService, DeclaresDoQueryAfterTheSixteen) {
  const CRemoteProtocol& xml = *PXMLDOService::protocol();
  const CRemoteProtocol& plain = *PDOService::protocol();
  // ASSERT, because the loop below indexes both lists with the same i.
  ASSERT_EQ(xml.methods().size(), plain.methods().size() + 1);
  for (std::size_t i = 0; i < plain.methods().size(); ++i) {
    // The inherited methods keep their positions, so doQuery takes the index after them and no
    // plain method's index shifts.
    EXPECT_EQ(xml.methods()[i].selector(), plain.methods()[i].selector());
  }
  const CRemoteMethod* doQuery = xml.find("doQuery:");
  ASSERT_NE(doQuery, nullptr);
  EXPECT_EQ(doQuery->index(), PXMLDOService::kDoQueryMethod);
  ASSERT_EQ(doQuery->arguments().size(), 1u);
  // One text argument serves both ways: the query travels in and the answer comes back in its
  // place.
  EXPECT_EQ(doQuery->arguments()[0].direction, ERemoteDirection::kInOut);
  EXPECT_EQ(doQuery->arguments()[0].type, ERemoteType::kText);
}

// --- over a connection ------------------------------------------------------------------------

class CXMLDOClientLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server is made and published on its own thread. Port 0 lets the system pick a free one;
    // publish returns the port in use, which the URL is then built from.
    _server = _thread.call([this] {
      auto server = std::make_unique<CQueryServer>();
      _port = server->publish(0, false);
      return server;
    });
    _url = CURL::New(("tcp://127.0.0.1:" + std::to_string(_port)).c_str());
  }
  // The server is destroyed on the thread that made it. If a test has already reset it, this does
  // nothing.
  void TearDown() override { _thread.call([this] { _server.reset(); }); }

  // Copies the log on the server's thread, where the handlers append to it, so that the read does
  // not race with them.
  std::vector<std::string> echoArguments() {
    return _thread.call([this] { return _server->arguments; });
  }

  // Declared first and so destroyed last, after the server pointer that belongs to it.
  test::CServerThread _thread;
  std::unique_ptr<CQueryServer> _server;
  unsigned short _port = 0;
  CURLRef _url;
};

TEST_F(CXMLDOClientLoopbackTest, ArgumentsReachTheHandlerAndResultsComeBackUnchanged) {
  CXMLDOClient client(CSTR("test.query"));
  client.connect(_url, nullptr);
  const std::string markup = "<jobs><job id=\"1\" state=\"running\"/><job id=\"2\"/></jobs>";
  // Holds "&" and "<", which must be escaped on the way and restored at both ends.
  const std::string plain = "frames 1-10 & 12 < 20";

  // Three ways to ask: the method as a string object, as a C string, and a query built beforehand.
  // The last one carries only blanks, which must not be trimmed or turned into null.
  IXMLDOResultRef byName = client.doQuery(CSTR("echo"), CSTR(plain));
  IXMLDOResultRef byCString = client.doQuery("echo", CSTR(markup));
  IXMLDOResultRef byQuery = client.doQuery(query("echo", "  "));
  EXPECT_EQ(text(byName->method()), "echo");
  EXPECT_EQ(text(byName->result()), plain);
  EXPECT_EQ(text(byCString->result()), markup);
  EXPECT_EQ(text(byQuery->result()), "  ");
  EXPECT_EQ(echoArguments(), (std::vector<std::string>{plain, markup, "  "}));

  EXPECT_EQ(text(client.doQuery("nothing", nullptr)->result()), "<null>");
  EXPECT_EQ(text(client.doQuery("first", nullptr)->result()), "first row");
  // The service operations of every client work beside the queries.
  EXPECT_EQ(text(client.uniqueID()), "query-id");
  EXPECT_EQ(client.status(), IDOService::kStatusLocal);
}

TEST_F(CXMLDOClientLoopbackTest, ServerFailuresComeBackWithTheirKindAndMessage) {
  CXMLDOClient client(CSTR("test.query"));
  client.connect(_url, nullptr);
  struct Case {
    const char* method;
    int type;
    CException::ExceptionKind kind;
    std::string message;
  };
  // The handler's exception decides what arrives: a CParamException keeps its type and text, a
  // CDOException is known by its kind with type 0, and a std::runtime_error arrives as an unknown
  // exception with its what() text.
  const Case cases[] = {
      {"unknown", CException::kParamException, 0, notFound("unknown")},
      {"param", CException::kParamException, 0, "no job with that number"},
      {"busy", 0, kDOServerAlreadyAdvertising.kind, "server already advertising"},
      {"foreign", CException::kUnknownException, 0, "out of frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const CExceptionData failure = thrown([&] { client.doQuery(c.method, CSTR("x")); });
    EXPECT_EQ(failure.type, c.type);
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_EQ(failure.message, c.message);
  }
  EXPECT_EQ(thrown([&] { client.doQuery("unknown", nullptr); }).type, CException::kParamException);
  // thrown() reduces an exception to its data, so the class that the client throws has to be
  // checked by catching it here.
  try {
    client.doQuery("busy", nullptr);
  } catch (const CDOException&) {
    // rebuilt as the family's own class
  } catch (...) {
    ADD_FAILURE() << "not rebuilt as a CDOException";
  }
  EXPECT_TRUE(client.authenticated()) << "a failed query leaves the connection as it was";
  EXPECT_EQ(text(client.doQuery("first", nullptr)->result()), "first row");
}

// Takes one client through three states, unconnected, connected and authenticated, and checks in
// each what a query is answered with.
TEST_F(CXMLDOClientLoopbackTest, NothingIsSentBeforeTheClientHasAuthenticated) {
  CXMLDOClient client(CSTR("test.query"));
  EXPECT_EQ(thrown([&] { client.doQuery("echo", CSTR("x")); }).kind, kDOClientNotConnected.kind);
  // connect2 connects without authenticating; whatever it writes to stderr meanwhile is captured
  // and dropped.
  testing::internal::CaptureStderr();
  client.connect2(_url);
  testing::internal::GetCapturedStderr();
  const CExceptionData refused = thrown([&] { client.doQuery("echo", CSTR("x")); });
  EXPECT_EQ(refused.kind, kDOClientNotAuthenticated.kind);
  EXPECT_EQ(refused.message, "client not authenticated");
  // The connection's state is checked before the query: the same null query is reported as null
  // only after authentication, below.
  EXPECT_EQ(thrown([&] { client.doQuery(IXMLDOQueryRef()); }).kind, kDOClientNotAuthenticated.kind);
  // The counter sees every query that arrives, even one the server would refuse, so zero proves
  // that the client itself held them back.
  EXPECT_EQ(_thread.call([this] { return _server->counter->queries.load(); }), 0);

  client.authenticate(nullptr);
  EXPECT_EQ(thrown([&] { client.doQuery(IXMLDOQueryRef()); }).message, "Error: query is null!");
  EXPECT_EQ(text(client.doQuery("echo", CSTR("x"))->result()), "x");
  // Just the echo arrived; the null query was stopped in the client.
  EXPECT_EQ(_thread.call([this] { return _server->counter->queries.load(); }), 1);
}

TEST_F(CXMLDOClientLoopbackTest, AQueryToAServerThatWentAwayFailsAsAPlatformException) {
  CXMLDOClient client(CSTR("test.query"));
  client.connect(_url, nullptr);
  // Takes the server away while the client still believes it is connected, so the failure has to
  // surface in the query itself.
  _thread.call([this] { _server.reset(); });
  const CExceptionData failure = thrown([&] { client.doQuery("echo", CSTR("x")); });
  EXPECT_EQ(failure.type, CException::kNSException);
  // rfind from position 0 tests for a prefix only; what follows the opening quote is left open.
  EXPECT_EQ(failure.message.rfind("NSException raised by '", 0), 0u) << failure.message;
}

}  // namespace
}  // namespace kavra
