// The connector program in console mode, run as a subprocess: its banner,
// and its service answering on the port it was given.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/free_port.h"
#include "support/udp_client.h"

namespace {

// Starts the console connector with only the USB serial device on a port
// number no system has (nothing is attached, and no USB bus is touched) and
// the given options; checks its banner and that it serves on 127.0.0.1.
void Start_Serving(Child_Process* p, int port, const std::vector<std::string>& options) {
  std::vector<std::string> args = {"/console", "/usb", "/com65000", "/port=" + std::to_string(port)};
  args.insert(args.end(), options.begin(), options.end());
  ASSERT_TRUE(p->Start(CONNECTOR_PROGRAM, args));
  EXPECT_EQ(p->Read_Line(5000), "Vorta QX5 connector for RF & USB");
  EXPECT_EQ(p->Read_Line(5000), "Version 1.51 27-May-2024");
  EXPECT_EQ(p->Read_Line(5000), "bind UDP sock 127.0.0.1 : " + std::to_string(port) + " (0)");
  Test_Udp_Client udp(port);
  udp.Send("LIST");
  EXPECT_EQ(udp.Receive(), std::string("OK", 3));
}

TEST(Console, ServesOnItsPortWithoutDevices) {
  const int port = Free_Port();
  ASSERT_GT(port, 0);
  Child_Process p;
  ASSERT_NO_FATAL_FAILURE(Start_Serving(&p, port, {}));
  Test_Udp_Client udp(port);
  udp.Send("{\"type\":\"scan\",\"seq\":12}");
  EXPECT_EQ(udp.Receive(), std::string("{\"type\":\"error\",\"seq\":12}", 26));
}

// The listen address may be a host name, which the connector resolves to its
// IPv4 address; text that is neither a dotted address nor a name with one
// ends it with a line that names the text and a status that is not 0, and
// nothing binds the port.
TEST(Console, ListenAddressIsDottedOrAHostNameAndAnythingElseEndsIt) {
  const int port = Free_Port();
  ASSERT_GT(port, 0);
  {
    Child_Process p;
    ASSERT_NO_FATAL_FAILURE(Start_Serving(&p, port, {"/addr=localhost"}));
  }
  TempDir dir("qx5_console_addr");
  for (const char* bad : {"999.1.1.1", "1.2.3", "no.such.host.invalid", "127.0.0.1x"}) {
    SCOPED_TRACE(bad);
    const std::string log = dir.Slash() + "connector.log";
    unlink(log.c_str());
    Logged_Child c(CONNECTOR_PROGRAM, {"/console", "/usb", "/com65000", std::string("/addr=") + bad,
                                       "/port=" + std::to_string(port)},
                   log);
    ASSERT_TRUE(c.started());
    const int status = c.Exit_Status(10000);
    EXPECT_GT(status, 0);
    const std::string out = Read_Text(log);
    EXPECT_NE(out.find(std::string("/addr=") + bad + " refused: "), std::string::npos) << out;
    EXPECT_EQ(out.find("bind UDP sock"), std::string::npos) << out;
  }
}

TEST(Console, HelpEndsTheProgram) {
  Child_Process p;
  // No terminal to wait for a key on, whoever runs the test.
  Child_Output io;
  io.in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(io.in_fd, 0);
  ASSERT_TRUE(p.Start(CONNECTOR_PROGRAM, {"--help"}, io));
  close(io.in_fd);
  EXPECT_EQ(p.Read_Line(5000), "Vorta QX5 connector for RF & USB");
  EXPECT_EQ(p.Wait_Exit(5000), 0);
}

}  // namespace
