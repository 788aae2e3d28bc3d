#pragma once
// The GUI's two workers: the connector worker (finds or starts the
// connector, reads its adapters, scans them) and the glove client (watches
// one processing instance). Neither touches a widget: each change of the
// window goes through GUI_VIEW, whose window implementation hands it to the
// window thread.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "gui_records.h"

enum Connect_State { kStateConnect = 0, kStateConnecting = 1, kStateDisconnect = 2 };
enum Rescan_State { kStateRescan = 0, kStateScanning = 1 };
enum Glove_Picture { kPictureIdle = 0, kPictureHand1 = 1, kPictureHand2, kPictureHand3, kPictureHand4 };
enum Label_Colour { kColourBlack = 0, kColourOrchid, kColourGreen, kColourDarkGreen };

const char* Connect_Caption(int state);
const char* Rescan_Caption(int state);

// The glove label's texts, by the instance's link state and calibration.
enum Glove_State_Text { kGloveNotConnected = 0, kGloveConnecting, kGlovePalmDown, kGloveRaiseHand, kGloveReady, kGloveStateTexts };
extern const char* const kGloveStates[kGloveStateTexts];
// The client label's texts.
const char* Client_Caption(bool active);

class GUI_VIEW {
 public:
  virtual ~GUI_VIEW() = default;
  // Connector worker.
  virtual void Log(const std::string& text) = 0;
  virtual void Show_Connect(int state) = 0;                    // connect button caption
  virtual void Show_Rescan(int state, bool enabled) = 0;       // rescan button caption and state
  virtual void Enable_Devices(bool on) = 0;                    // the device group
  virtual void Show_Devices(const std::vector<std::string>& lines) = 0;  // also disables the configuration and radio groups
  virtual void Show_Status(const std::string& text) = 0;
  virtual void Show_Progress(int value) = 0;
  virtual void Reset_Channels() = 0;
  virtual void Show_Connector_Boxes(const std::string& ip, const std::string& port) = 0;
  // Shows a message box and returns once it was closed, or at once when the
  // GUI is closing.
  virtual void Message_Box(const std::string& text, const std::string& title) = 0;
  // Glove client.
  virtual void Show_Glove_State(const std::string& text, int colour) = 0;
  virtual void Show_Info(const std::string& line1, const std::string& line2) = 0;
  virtual void Enable_Glove_Panel(bool on) = 0;
  virtual void Show_Picture(int picture) = 0;
  virtual void Show_Battery(int percent) = 0;
  virtual void Show_Client_Active(bool active) = 0;  // client label, launch and run captions
  virtual void Show_Launch_Captions(bool active) = 0;  // launch and run captions only
  virtual void Show_Sensor_Rows(const std::vector<std::string>& rows) = 0;
  virtual void Repaint_Views() = 0;
  virtual void Select_Effect(int index) = 0;
};

// What the workers and the window share besides CONF_DATA: the two button
// states, where the connector program lives, and the stop signal.
struct WORKER_SHARED {
  CONF_DATA* conf = nullptr;
  GUI_VIEW* view = nullptr;
  std::string connector_program;  // absolute path
  // The address box's text as Connect took it (guarded by conf_mutex): what
  // the user typed, which the messages name rather than the address it gave.
  std::string connector_ip_text;
  // The user's Connect took connector_ip_text (guarded by conf_mutex): the
  // worker looks it up, off the window's thread, before it asks.
  bool connector_lookup = false;
  std::atomic<int> connect_state{kStateConnect};
  std::atomic<int> rescan_state{kStateRescan};
  // The connector stopped answering while connected (not the user's
  // Disconnect): the worker asks it quietly each cycle and connects again
  // once it answers. Cleared when the user presses Connect.
  std::atomic<bool> reconnect{false};
  std::mutex stop_mutex;
  std::condition_variable stop_cv;

  bool Running() const { return conf->run_counter.load() > 0; }
  // Sleeps ms, or less when the GUI closes; false when it is closing.
  bool Pause(int ms);
  // Ends the workers' loops: run_counter 0, sleepers woken.
  void Stop();
  // Called by each worker as it ends (run_counter - 1).
  void Worker_Ended();
  // Waits at most ms for both workers to end; true when they have.
  bool Wait_Workers(int ms);
};

// The connect button: Connect (to the typed address and port) when
// disconnected, else Disconnect. Returns the state it left.
int Press_Connect(WORKER_SHARED* w, const std::string& typed, int port);
// One cycle of the connector worker (after its 300 ms pause).
void Connector_Cycle(WORKER_SHARED* w);
// Among the ports of the connector windows whose titles parse, the first
// whose connector answers on this computer, else the first; 0 when no title
// parses. The window's address text goes to ip.
int Pick_Connector_Window(WORKER_SHARED* w, const std::vector<std::string>& titles, std::string* ip);
int Discover_All_Devices(WORKER_SHARED* w);
// Another connector: the gloves, the list and the status of the one before
// go.
void Forget_Devices(WORKER_SHARED* w);
void Show_All_Devices(WORKER_SHARED* w);
// The loops run on their own threads until Stop.
void Thread_UDP(WORKER_SHARED* w);
void Thread_UDP_Cln(WORKER_SHARED* w);
