#include "tcp_outbox.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <memory>

#include "client_service.h"
#include "engine_log.h"
#include "locks.h"
#include "net.h"

struct TCP_OUTBOX {
  TCP_OUTBOX_HOST host;
  int sock = -1;
  std::mutex mu;
  std::condition_variable cv;
  // A ring of kTcpOutboxBytes: size bytes from head on, wrapping. Left
  // uninitialised, so that pages never written take no memory.
  std::unique_ptr<char[]> ring{new char[kTcpOutboxBytes]};
  static constexpr size_t cap = kTcpOutboxBytes;
  size_t head = 0;
  size_t size = 0;
  bool closing = false;  // the owner is done with the connection
  bool flush = false;    // ... and wants what is queued sent first
  bool failed = false;   // a send failed: nothing more goes out
  bool done = false;     // the writer has ended
};

namespace {

// Largest piece the writer takes out of the ring at once.
constexpr size_t kWriterChunk = 64 * 1024;

}  // namespace

std::shared_ptr<TCP_OUTBOX> Open_Tcp_Outbox(const TCP_OUTBOX_HOST& host, int sock) {
  auto box = std::make_shared<TCP_OUTBOX>();
  box->host = host;
  box->sock = sock;
  auto* arg = new std::shared_ptr<TCP_OUTBOX>(box);
  if (!host.start(host.ctx, Thread_QX5_TCP_out, arg)) {
    delete arg;
    return nullptr;
  }
  return box;
}

std::shared_ptr<TCP_OUTBOX> Open_Tcp_Outbox(INSTANCE_DATA* inst, int sock) {
  TCP_OUTBOX_HOST host;
  host.ctx = inst;
  host.start = [](void* ctx, void (*fn)(void*), void* arg) {
    return Start_Instance_Thread(static_cast<INSTANCE_DATA*>(ctx), fn, arg, 0) != 0;
  };
  host.stalled = [](void* ctx, int s) {
    print_debug(static_cast<INSTANCE_DATA*>(ctx), 2, "TCP client %d does not take its messages\n", s);
  };
  host.ended = [](void* ctx) { Instance_Thread_Done(static_cast<INSTANCE_DATA*>(ctx)); };
  host.send_timeout_ms = kTcpSendTimeoutMs;
  return Open_Tcp_Outbox(host, sock);
}

bool Tcp_Outbox_Put(TCP_OUTBOX* box, const char* text, int len) {
  if (len <= 0) return true;
  const size_t n = static_cast<size_t>(len);
  std::lock_guard<std::mutex> g(box->mu);
  if (box->failed || box->closing || n > TCP_OUTBOX::cap - box->size) return false;
  const size_t cap = TCP_OUTBOX::cap;
  const size_t tail = (box->head + box->size) % cap;
  const size_t first = n < cap - tail ? n : cap - tail;
  memcpy(box->ring.get() + tail, text, first);
  memcpy(box->ring.get(), text + first, n - first);
  // The writer waits only on an empty outbox; one that is behind needs no
  // wake-up (a system call for every message to every client).
  const bool was_empty = box->size == 0;
  box->size += n;
  if (was_empty) box->cv.notify_one();
  return true;
}

void Close_Tcp_Outbox(TCP_OUTBOX* box, bool flush) {
  std::unique_lock<std::mutex> g(box->mu);
  box->closing = true;
  box->flush = flush;
  box->cv.notify_all();
  box->cv.wait(g, [box] { return box->done; });
}

void Thread_QX5_TCP_out(void* arg) {
  auto* held = static_cast<std::shared_ptr<TCP_OUTBOX>*>(arg);
  std::shared_ptr<TCP_OUTBOX> box = *held;
  delete held;
  const TCP_OUTBOX_HOST host = box->host;
  std::unique_ptr<char[]> chunk(new char[kWriterChunk]);

  for (;;) {
    size_t n = 0;
    {
      std::unique_lock<std::mutex> g(box->mu);
      box->cv.wait(g, [&] { return box->closing || box->size > 0; });
      if (box->closing && (!box->flush || box->size == 0)) break;
      const size_t cap = TCP_OUTBOX::cap;
      n = box->size < kWriterChunk ? box->size : kWriterChunk;
      const size_t first = n < cap - box->head ? n : cap - box->head;
      memcpy(chunk.get(), box->ring.get() + box->head, first);
      memcpy(chunk.get() + first, box->ring.get(), n - first);
      box->head = (box->head + n) % cap;
      box->size -= n;
    }
    // A client that cannot take a piece within the time-out is dropped, as
    // one whose outbox fills up: the shutdown wakes its reading thread,
    // which ends the connection.
    if (net_send_all(box->sock, chunk.get(), static_cast<int>(n), host.send_timeout_ms) != static_cast<int>(n)) {
      {
        std::lock_guard<std::mutex> g(box->mu);
        box->failed = true;
      }
      if (host.stalled) host.stalled(host.ctx, box->sock);
      net_shutdown(box->sock);
      std::unique_lock<std::mutex> g(box->mu);
      box->cv.wait(g, [&] { return box->closing; });
      break;
    }
  }

  // The host is told first: whoever waits for done may go on to destroy
  // what the host's context points to.
  if (host.ended) host.ended(host.ctx);
  std::lock_guard<std::mutex> g(box->mu);
  box->done = true;
  box->cv.notify_all();
}
