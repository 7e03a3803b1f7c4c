// One process-list cycle and one connection-list cycle of the system monitor on the real tables:
// the median wall time of a number of cycles after a warm-up (which also fills the process table,
// as the monitor thread's first cycle does), and the allocations of an unchanged process cycle.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "os/process_table.h"
#include "os/programs.h"
#include "os/tcp_tables.h"
#include "watchdog/sysmon.h"

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

template <class F>
double median_ms(int runs, F cycle) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    cycle();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 21;
  auto runner = durvo::os::make_system_command_runner();
  auto processes = durvo::os::make_system_processes(*runner);
  auto tcp = durvo::os::make_system_tcp_tables();
  durvo::SystemMonitor monitor(*processes, *tcp);
  std::size_t bytes = monitor.process_list_json().size();  // the table fills
  (void)monitor.network_json();

  const double proc_ms = median_ms(runs, [&] { bytes = monitor.process_list_json().size(); });
  std::size_t net_bytes = 0;
  const double net_ms = median_ms(runs, [&] { net_bytes = monitor.network_json().size(); });

  const long before = g_allocations.load();
  bytes = monitor.process_list_json().size();
  const long allocations = g_allocations.load() - before;
  std::printf("process_cycle_ms %.3f\nprocess_json_bytes %zu\nprocess_cycle_allocations %ld\n"
              "network_cycle_ms %.3f\nnetwork_json_bytes %zu\n",
              proc_ms, bytes, allocations, net_ms, net_bytes);
}
