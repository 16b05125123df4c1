// Worker threads of the library: a subclass supplies one pass of work (runOnce) and the thread
// calls it again and again, sleeping a set interval between passes, until it is asked to exit.
#pragma once

#include <functional>
#include <memory>

#include "Ostrix/CSharedObject.h"
#include "Ostrix/KavraExport.h"

namespace ostrix {

// The common base of CPThread and CNSThread. Threads are shared objects; their owners hold them
// through CThreadRef handles. Every public operation may be called from any thread, including
// the worker thread itself from inside runOnce.
//
// Ending a thread: exit() asks the worker to stop after the pass in progress and cuts a sleep
// short at once, so no caller ever waits out a long interval. A pass that is blocked waiting on
// something else (a flag, a socket) must be woken by its owner; exit() cannot reach into it.
//
// Destruction: a subclass whose runOnce uses the subclass's own members (or an owner it points
// to) ends the thread in its own destructor, `exit(); sleepUntilThreadExits(true, 10);`, because
// by the time this base destructor runs those members are gone. The base destructor does the
// same as a last resort; if the pass in progress has still not ended after 10 seconds it says so
// on the console and keeps waiting, since freeing an object under a running pass would corrupt
// memory. Destroying the object from inside its own pass does not wait: the worker ends after
// that pass without touching the object again.
class KAVRA_EXPORT CThread : public CSharedObject {
 public:
  // Priorities are the Linux nice values of the worker thread: lower runs first.
  static constexpr int kHighestPriority = -20;
  static constexpr int kDefaultPriority = 0;
  static constexpr int kLowestPriority = 19;

  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Starts the worker: runOnce, then a sleep of `interval` seconds, again and again until
  // exit(). An interval of 0 runs passes back to back; an infinite one sleeps until exit().
  // A thread that has ended may be run again. Throws CParamException for a negative interval or
  // one that is not a number, or when the thread is still running (also while it is ending);
  // CNSException when the system refuses to create a thread.
  void run(double interval);

  // Asks the worker to end after the pass in progress; a sleeping worker wakes and ends at once.
  // Does not wait (see sleepUntilThreadExits). Harmless when the thread is not running.
  void exit() noexcept;

  // The interval between passes; a new value takes effect at the next sleep (a sleep already
  // begun keeps its length). Throws CParamException for a negative value or one that is not a
  // number.
  void setSleepInterval(double seconds);
  double getSleepInterval() const;

  // Whether exit() was asked since the last run().
  bool isThreadExiting() const;
  // Whether a worker is running: from run() until the worker has ended.
  bool isThreadRunning() const;
  // Whether the calling thread is this object's worker.
  bool isCurrentThread() const;

  // Waits until the worker has ended; with `withTimeout`, at most `timeoutSeconds` (0 or less:
  // just look). Returns whether it has ended (true when it never ran). Does not ask it to exit.
  // Called on the worker itself it returns false at once, as a thread cannot wait for its own
  // end. Throws CParamException for a time-out that is not a number.
  bool sleepUntilThreadExits(bool withTimeout, double timeoutSeconds);

  // The worker's priority (a nice value, see above): the one in force while it runs, else the
  // one it will start with.
  virtual int getPriority() const;
  // Sets the priority now, or for the next start when the thread is not running. Returns false
  // when the system refuses (raising a priority needs privilege); throws CParamException for a
  // value outside [kHighestPriority, kLowestPriority].
  virtual bool setPriority(int priority);

 protected:
  CThread();
  ~CThread() override;

  // Starts one system thread that calls threadBody() once. Called by run(); a failure is thrown
  // as CNSException and leaves the object not running.
  virtual void createThread() = 0;
  // One pass of work, on the worker thread. Exceptions that escape it are dropped (the first
  // one of each thread object is reported on the console) and the thread goes on.
  virtual void runOnce() = 0;

  // What the system thread started by createThread runs. It holds what it needs by itself, so
  // the worker may outlive this object by the few instructions after its last pass.
  std::function<void()> threadBody();

 private:
  struct State;
  // One pass as the worker runs it; a subclass may put a scope around runOnce (CNSThread).
  virtual void runPass();
  static void workerLoop(const std::shared_ptr<State>& state, CThread* self);

  std::shared_ptr<State> _state;
};

using CThreadRef = TSharedRef<CThread>;

}  // namespace ostrix
