#include "tcp_outbox.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "client_service.h"
#include "engine_log.h"
#include "locks.h"
#include "net.h"

struct TCP_OUTBOX {
  INSTANCE_DATA* inst = nullptr;
  int sock = -1;
  std::mutex mu;
  std::condition_variable cv;
  // A ring of kTcpOutboxBytes: size bytes from head on, wrapping.
  std::vector<char> ring = std::vector<char>(kTcpOutboxBytes);
  size_t head = 0;
  size_t size = 0;
  bool closing = false;  // the owner is done with the connection
  bool failed = false;   // a send failed: nothing more goes out
  bool done = false;     // the writer has ended
};

namespace {

// Largest piece the writer takes out of the ring at once.
constexpr size_t kWriterChunk = 64 * 1024;

}  // namespace

std::shared_ptr<TCP_OUTBOX> Open_Tcp_Outbox(INSTANCE_DATA* inst, int sock) {
  auto box = std::make_shared<TCP_OUTBOX>();
  box->inst = inst;
  box->sock = sock;
  auto* arg = new std::shared_ptr<TCP_OUTBOX>(box);
  if (!Start_Instance_Thread(inst, Thread_QX5_TCP_out, arg, 0)) {
    delete arg;
    return nullptr;
  }
  return box;
}

bool Tcp_Outbox_Put(TCP_OUTBOX* box, const char* text, int len) {
  if (len <= 0) return true;
  const size_t n = static_cast<size_t>(len);
  std::lock_guard<std::mutex> g(box->mu);
  if (box->failed || box->closing || n > box->ring.size() - box->size) return false;
  const size_t cap = box->ring.size();
  const size_t tail = (box->head + box->size) % cap;
  const size_t first = n < cap - tail ? n : cap - tail;
  memcpy(box->ring.data() + tail, text, first);
  memcpy(box->ring.data(), text + first, n - first);
  // The writer waits only on an empty outbox; one that is behind needs no
  // wake-up (a system call for every message to every client).
  const bool was_empty = box->size == 0;
  box->size += n;
  if (was_empty) box->cv.notify_one();
  return true;
}

void Close_Tcp_Outbox(TCP_OUTBOX* box) {
  std::unique_lock<std::mutex> g(box->mu);
  box->closing = true;
  box->cv.notify_all();
  box->cv.wait(g, [box] { return box->done; });
}

void Thread_QX5_TCP_out(void* arg) {
  auto* held = static_cast<std::shared_ptr<TCP_OUTBOX>*>(arg);
  std::shared_ptr<TCP_OUTBOX> box = *held;
  delete held;
  INSTANCE_DATA* inst = box->inst;
  std::vector<char> chunk(kWriterChunk);

  for (;;) {
    size_t n = 0;
    {
      std::unique_lock<std::mutex> g(box->mu);
      box->cv.wait(g, [&] { return box->closing || box->size > 0; });
      if (box->closing) break;
      const size_t cap = box->ring.size();
      n = box->size < chunk.size() ? box->size : chunk.size();
      const size_t first = n < cap - box->head ? n : cap - box->head;
      memcpy(chunk.data(), box->ring.data() + box->head, first);
      memcpy(chunk.data() + first, box->ring.data(), n - first);
      box->head = (box->head + n) % cap;
      box->size -= n;
    }
    // A client that cannot take a piece within the time-out is dropped, as
    // one whose outbox fills up: the shutdown wakes its reading thread,
    // which ends the connection.
    if (net_send_all(box->sock, chunk.data(), static_cast<int>(n), kTcpSendTimeoutMs) != static_cast<int>(n)) {
      {
        std::lock_guard<std::mutex> g(box->mu);
        box->failed = true;
      }
      print_debug(inst, 2, "TCP client %d does not take its messages\n", box->sock);
      net_shutdown(box->sock);
      std::unique_lock<std::mutex> g(box->mu);
      box->cv.wait(g, [&] { return box->closing; });
      break;
    }
  }

  {
    std::lock_guard<std::mutex> g(box->mu);
    box->done = true;
    box->cv.notify_all();
  }
  box.reset();
  Instance_Thread_Done(inst);
}
