// Memory of a multicast receiver with a service manager listening, over many reading passes of
// the same records (docs/performance.md): heap in use, heap held by the allocator and RSS after
// every block of passes. In-process, no network: the receiver reads a queue of datagrams
// (CFakeDatagramSource) filled as 100 hosts' advertisers fill the group, each record in full
// once and then as repeat records. Each pass runs on a thread of its own, as a real receiver's
// passes run on its polling thread and its force reads on another.
// Run: build/bench/bench_MulticastReceiverMemoryBench [records] [passes] [repeats per full]
//                                                     [--other-hosts]
// --other-hosts: the records' addresses are other hosts' (as on the network, where the scope
// test asks of each record whether its address is this machine's), not this machine's.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Advertising/Multicast/CMAdReceiver.h"
#include "BenchRecords.h"
#include "ServiceManager/IServiceManager.h"
#include "support/CFakeDatagramSource.h"
#include "support/CFakeNotifications.h"

using namespace kavra;

namespace {

std::string repeatText(int i) {
  return "<ad id=\"" + test::benchRecordID(i) + "\" rep=\"y\"/>";
}

long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    long value = 0;
    if (key == "VmRSS:" && status >> value) return value;
    status.ignore(1 << 16, '\n');
  }
  return -1;
}

void report(int passes) {
  const struct mallinfo2 m = mallinfo2();
  std::printf("%6d passes: heap in use %8zu KiB, held by malloc %8zu KiB (free %8zu), RSS %6ld KiB\n",
              passes, m.uordblks / 1024, m.arena / 1024 + m.hblkhd / 1024, m.fordblks / 1024,
              rssKiB());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> numbers;
  bool otherHosts = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--other-hosts")
      otherHosts = true;
    else
      numbers.emplace_back(argv[i]);
  }
  auto number = [&](std::size_t at, int otherwise) {
    return numbers.size() > at ? std::atoi(numbers[at].c_str()) : otherwise;
  };
  const int records = number(0, 1000);
  const int passes = number(1, 600);
  const int repeats = number(2, 4);
  std::vector<std::string> fulls, reps;
  for (int i = 0; i < records; ++i) {
    fulls.push_back(test::benchRecordText(i, otherHosts));
    reps.push_back(repeatText(i));
  }
  ostrix::TSharedRef<test::CFakeDatagramSource> source(new test::CFakeDatagramSource);
  ostrix::TSharedRef<CMAdReceiver> receiver(new CMAdReceiver(
      kAdScopeNetwork | kAdScopeLocal, 3600, 3600, IDatagramSourceRef(source.get()),
      test::CFakeNotifications::functions(), 2 * records + 1));
  IServiceManagerRef manager = IServiceManager::New(IAdReceiverRef(receiver.get()));
  std::printf("records %d of %s, text %zu bytes each, %d repeat records after each full one\n",
              records, otherHosts ? "other hosts" : "this machine", fulls[0].size(), repeats);
  report(0);
  // One pass reads two datagrams of every record (an advertiser sends one every 2 s, a
  // receiver passes every 5 s), full or repeat as the advertiser's countdown has it.
  int countdown = 0;
  auto fill = [&] {
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < records; ++i) source->push(countdown == 0 ? fulls[i] : reps[i]);
      countdown = countdown == 0 ? repeats : countdown - 1;
    }
  };
  for (int pass = 1; pass <= passes; ++pass) {
    fill();
    std::thread([&] { receiver->receive(); }).join();
    if (pass == 1 || pass % (passes / 10 > 0 ? passes / 10 : 1) == 0) report(pass);
  }
  std::printf("services known to the manager: %u\n", manager->countServices());
  malloc_trim(0);
  std::printf("after malloc_trim: ");
  report(passes);
  return 0;
}
