/*
 * Answers a line-based text protocol on a local socket from state that a test or program scripts
 * in VR_HOST. Vr_Host_Start opens the listening socket and starts one thread, which polls that
 * socket and the clients together, collects bytes per client and sends one reply line for each
 * complete request line. The scripted scene and the counters are shared with the caller's threads
 * under host->mutex, while the client list belongs to the server thread alone.
 */
#include "vr_host.h"

#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "local_socket.h"
#include "net.h"
#include "numtext.h"
#include "text.h"
#include "vr_client.h"
#include "vr_host_protocol.h"

namespace {

struct Client {
  int sock = -1;
  std::string in;
};

std::string answer_for(VR_HOST* host, const std::string& line) {
  std::lock_guard<std::mutex> lock(host->mutex);
  // Counted before the reply is sent and for unknown requests too, so a caller may see the new
  // count before the client has its answer.
  ++host->requests;
  char buf[64];
  if (line.compare(0, 6, "hello ") == 0) {
    format_text(buf, sizeof buf, "ok %u", host->next_token++);
    return buf;
  }
  if (line.compare(0, 6, "iface ") == 0) {
    const std::string name = line.substr(6);
    const bool offered = (name == vr::IVRSystem_Version && host->offer_system) ||
                         (name == vr::IVRApplications_Version && host->offer_applications);
    return offered ? "1" : "0";
  }
  if (line == "scene") {
    format_text(buf, sizeof buf, "%u", host->scene_pid);
    return buf;
  }
  if (line.compare(0, 4, "key ") == 0) {
    // Stays -1 if no number is read, which can't equal an unsigned scene_pid widened to 64 bits.
    int64_t pid = -1;
    read_leading_int64(line.c_str() + 4, &pid);
    // The zero test is needed because "key 0" would otherwise match the state with no scene.
    if (host->scene_pid == 0 || pid != host->scene_pid) {
      format_text(buf, sizeof buf, "%d ", vr::VRApplicationError_UnknownApplication);
      return buf;
    }
    format_text(buf, sizeof buf, "%d ", host->key_error);
    std::string out = buf;
    if (host->key_error == 0) {
      // At most 127 bytes, as the runtime fills a 128-byte buffer.
      char hex[3 * 128 + 1];
      const size_t n = std::min<size_t>(host->scene_key.size(), 127);
      format_hex_bytes(hex, sizeof hex, reinterpret_cast<const unsigned char*>(host->scene_key.data()), n);
      // Drops the separators so the key is one word: key "ab" with no error gives "0 6162".
      for (const char* p = hex; *p; ++p) {
        if (*p != ' ') out.push_back(*p);
      }
    }
    return out;
  }
  return "?";
}

// Answers every whole line the client has sent; false when it went away.
bool serve(VR_HOST* host, Client* c) {
  char buf[256];
  const int n = net_recv(c->sock, buf, sizeof buf);
  if (n <= 0) return false;
  c->in.append(buf, static_cast<size_t>(n));
  // Checked before lines are taken out, so complete but unanswered lines count towards the limit
  // as well.
  if (c->in.size() > 4 * kVrHostLineMax) return false;
  size_t eol;
  while ((eol = c->in.find('\n')) != std::string::npos) {
    const std::string line = c->in.substr(0, eol);
    c->in.erase(0, eol + 1);
    const std::string out = answer_for(host, line) + "\n";
    if (net_send_all(c->sock, out.data(), static_cast<int>(out.size()), 1000) < 0) return false;
  }
  return true;
}

void run_server(VR_HOST* host) {
  std::vector<Client> clients;
  while (!host->stop.load()) {
    std::vector<pollfd> fds;
    fds.push_back({host->listen_socket, POLLIN, 0});
    for (const Client& c : clients) fds.push_back({c.sock, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const int s = local_accept(host->listen_socket);
      if (s >= 0) {
        clients.push_back(Client{s, {}});
        std::lock_guard<std::mutex> lock(host->mutex);
        ++host->connections;
      }
    }
    // fds[i] belongs to clients[i - 1]; a client accepted in this round sits past the end of fds
    // and waits for the next poll.
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Client& c = clients[i - 1];
      if (!serve(host, &c)) net_close(&c.sock);
    }
    // Removal waits until the loop is over, since erasing earlier would shift the indexes shared
    // with fds.
    std::erase_if(clients, [](const Client& c) { return c.sock < 0; });
  }
  for (Client& c : clients) net_close(&c.sock);
}

}  // namespace

int Vr_Host_Start(VR_HOST* host, const char* path) {
  host->socket_path = path ? path : "";
  host->listen_socket = local_listen(host->socket_path.c_str(), 8);
  if (host->listen_socket < 0) return 0;
  // Must precede the thread's start, or a host that was stopped before would leave its loop at
  // once.
  host->stop.store(false);
  host->server = std::thread(run_server, host);
  return 1;
}

void Vr_Host_Stop(VR_HOST* host) {
  host->stop.store(true);
  // The thread still polls the listening socket, so it is joined before that is closed; an idle
  // poll notices stop within about 50 ms.
  if (host->server.joinable()) host->server.join();
  net_close(&host->listen_socket);
  if (!host->socket_path.empty()) unlink(host->socket_path.c_str());
}

void Vr_Host_Set_Scene(VR_HOST* host, uint32_t pid, const std::string& key, int32_t key_error) {
  std::lock_guard<std::mutex> lock(host->mutex);
  host->scene_pid = pid;
  host->scene_key = key;
  host->key_error = key_error;
}

int Vr_Host_Requests(VR_HOST* host) {
  std::lock_guard<std::mutex> lock(host->mutex);
  return host->requests;
}
