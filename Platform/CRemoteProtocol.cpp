/*
 * Builds a table of selectors and looks calls up in it. declare() makes its checks before it
 * changes anything, so a refused declaration leaves the protocol as it was; an accepted one is
 * appended to _methods, and _index maps its selector to that position.
 */
#include "Platform/CRemoteProtocol.h"

#include <algorithm>

#include "Ostrix/CException.h"

namespace kavra {

CRemoteMethod::CRemoteMethod(std::string selector, std::vector<CRemoteArgument> arguments,
                             std::size_t index)
    : _selector(std::move(selector)), _arguments(std::move(arguments)), _index(index) {
  // kInOut counts on both sides: arguments kIn, kOut, kInOut give 2 sent and 2 returned.
  for (const auto& a : _arguments) {
    if (a.direction != ERemoteDirection::kOut) ++_sentCount;
    if (a.direction != ERemoteDirection::kIn) ++_returnedCount;
  }
}

CRemoteProtocolRef CRemoteProtocol::New(std::string name) {
  return CRemoteProtocolRef(new CRemoteProtocol(std::move(name)));
}

namespace {
[[noreturn]] void refuse(const std::string& protocol, const std::string& selector,
                         const char* why) {
  std::string message = "CRemoteProtocol '" + protocol + "': selector '" + selector + "' " + why;
  throw ostrix::CParamException(message.c_str());
}

bool validDirection(ERemoteDirection d) {
  return d == ERemoteDirection::kIn || d == ERemoteDirection::kOut || d == ERemoteDirection::kInOut;
}
bool validType(ERemoteType t) {
  return t == ERemoteType::kText || t == ERemoteType::kBool || t == ERemoteType::kInt32 ||
         t == ERemoteType::kInt64;
}
}  // namespace

CRemoteProtocol& CRemoteProtocol::declare(std::string selector,
                                          std::vector<CRemoteArgument> arguments) {
  if (selector.empty()) refuse(_name, selector, "is empty");
  if (selector.size() > kMaxSelectorLength) refuse(_name, selector, "is too long");
  if (selector.find('\0') != std::string::npos) refuse(_name, selector, "holds a NUL");
  // "capture:withKey:" has two colons and so needs two arguments; a selector without a colon takes
  // none.
  auto colons = std::size_t(std::count(selector.begin(), selector.end(), ':'));
  if (colons != arguments.size())
    refuse(_name, selector, "needs one argument per ':'");
  for (const auto& a : arguments)
    if (!validDirection(a.direction) || !validType(a.type))
      refuse(_name, selector, "has an argument of unknown direction or type");
  if (_index.count(selector)) refuse(_name, selector, "is declared twice");
  const std::size_t index = _methods.size();
  // Copies the selector, because the index entry below still needs it.
  _methods.emplace_back(selector, std::move(arguments), index);
  _index.emplace(std::move(selector), index);
  return *this;
}

// The pointer is good until the next declare(), which may move the methods as the vector grows;
// the positions in _index survive that.
const CRemoteMethod* CRemoteProtocol::find(std::string_view selector) const noexcept {
  auto it = _index.find(selector);
  return it == _index.end() ? nullptr : &_methods[it->second];
}

}  // namespace kavra
