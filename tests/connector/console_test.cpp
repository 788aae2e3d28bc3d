// The connector program in console mode, run as a subprocess: its banner,
// and its service answering on the port it was given.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "net.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/udp_client.h"

namespace {

TEST(Console, ServesOnItsPortWithoutDevices) {
  const int port = Free_Port();
  ASSERT_GT(port, 0);
  Child_Process p;
  // Only the USB serial device on a port number no system has: nothing is
  // attached, and no USB bus is touched.
  ASSERT_TRUE(p.Start(CONNECTOR_PROGRAM, {"/console", "/usb", "/com65000", "/port=" + std::to_string(port)}));
  EXPECT_EQ(p.Read_Line(5000), "Vorta QX5 connector for RF & USB");
  EXPECT_EQ(p.Read_Line(5000), "Version 1.51 27-May-2024");
  EXPECT_EQ(p.Read_Line(5000), "bind UDP sock 127.0.0.1 : " + std::to_string(port) + " (0)");
  Test_Udp_Client udp(port);
  udp.Send("LIST");
  EXPECT_EQ(udp.Receive(), std::string("OK", 3));
  udp.Send("{\"type\":\"scan\",\"seq\":12}");
  EXPECT_EQ(udp.Receive(), std::string("{\"type\":\"error\",\"seq\":12}", 26));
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
