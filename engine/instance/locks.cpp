#include "locks.h"

#include <mutex>

#include "instance_records.h"

RecursiveLock proc_mutex;
RecursiveLock udp_mutex;
RecursiveLock nt_mutex;
int32_t cnt_lock = 0;

void lock_udp() {
  udp_mutex.lock();
  cnt_lock++;
}

void unlock_udp() {
  cnt_lock--;
  udp_mutex.unlock();
}

void Enter_Instance_Thread(INSTANCE_DATA* inst) {
  std::lock_guard<RecursiveLock> g(nt_mutex);
  inst->nt++;
}

int Start_Instance_Thread(INSTANCE_DATA* inst, void (*fn)(void*), void* arg, size_t stack) {
  Enter_Instance_Thread(inst);
  if (start_thread(fn, arg, stack)) return 1;
  std::lock_guard<RecursiveLock> g(nt_mutex);
  inst->nt--;
  return 0;
}

void Instance_Thread_Done(INSTANCE_DATA* inst) {
  std::lock_guard<RecursiveLock> g(nt_mutex);
  inst->nt--;
}

int Instance_Threads(INSTANCE_DATA* inst) {
  std::lock_guard<RecursiveLock> g(nt_mutex);
  return inst->nt;
}
