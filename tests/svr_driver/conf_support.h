#pragma once
// Shared pieces of the driver configuration tests: a configuration line run
// through the interpreter as the file loader hands it over, and a driver log
// that keeps what it was given.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver_conf.h"
#include "driver_log.h"

// The keyword is read as the file loader reads it; the rest goes to the
// interpreter. Returns what the interpreter returns.
inline int Conf_Line(DRIVER_CONF* conf, const std::string& text, bool reload = false,
                     const char* folder = "/nonexistent/") {
  std::string line = text;
  char keyword[kConfTextSize];
  const int n = Read_Conf_Token(conf, line.c_str(), keyword);
  return Parse_Conf_Keyword(conf, keyword, line.data() + n, reload, folder);
}

inline std::unique_ptr<DRIVER_CONF> New_Conf(int connector = 1) {
  auto conf = std::make_unique<DRIVER_CONF>();
  Init_Driver_Conf(conf.get(), connector);
  return conf;
}

class Capture_Log final : public vr::IVRDriverLog {
 public:
  Capture_Log() { Set_Driver_Log(this); }
  ~Capture_Log() { Set_Driver_Log(nullptr); }
  void Log(const char* text) override {
    std::lock_guard<std::mutex> lock(m_);
    all_ += text;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(m_);
    return all_;
  }
  bool Has(const std::string& s) { return Text().find(s) != std::string::npos; }

 private:
  std::mutex m_;
  std::string all_;
};
