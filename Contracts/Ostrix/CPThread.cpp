#include "Ostrix/CPThread.h"

#include <pthread.h>

#include <cstring>
#include <memory>

#include "Ostrix/CException.h"

namespace ostrix {

// The body goes to the heap because pthread_create passes on a single plain pointer, and it must
// outlive this call.
void CPThread::createThread() {
  auto body = std::make_unique<std::function<void()>>(threadBody());
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, &CPThread::start, body.get());
  pthread_attr_destroy(&attributes);
  // Here the unique_ptr still owns the body and frees it as the exception leaves.
  if (error != 0) throw MakeNSException("pthread_create", std::strerror(error));
  body.release();  // the new thread owns it now
}

void* CPThread::start(void* body) {
  // Takes ownership first, so the body is freed even if running it throws.
  std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
  (*owned)();
  return nullptr;
}

}  // namespace ostrix
