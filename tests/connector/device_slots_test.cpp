// Device slots, requester entries and the request pipe's records.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "device_slots.h"
#include "device_slots_share.h"
#include "pipe.h"

namespace {

class Slots : public ::testing::Test {
 protected:
  void SetUp() override {
    ignore_broken_pipe();
    Init_Device_Slots();
  }
  void TearDown() override {
    for (int i = 0; i < kDeviceSlots; ++i) Close_Slot_Pipe(i);
    Init_Device_Slots();
  }
};

std::string Read_Some(int fd, size_t n) {
  std::string got(n, '\0');
  size_t done = 0;
  while (done < n) {
    const int r = pipe_read(fd, got.data() + done, static_cast<int>(n - done));
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  got.resize(done);
  return got;
}

TEST_F(Slots, PipeRecordBytesAndReadResults) {
  int r = -1, w = -1;
  ASSERT_EQ(pipe_create(&r, &w, kPipeBufferBytes), 0);
  const uint8_t payload[] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(Write_Pipe_Message(w, -2, 0x0100007f, 0xABCD, payload, 5), 1);
  const std::string bytes = Read_Some(r, 17);
  EXPECT_EQ(bytes, std::string("\x0f\x00\xfe\xff\xff\xff\x7f\x00\x00\x01\xcd\xab" "hello", 17));

  // The same record read back, then the close signal.
  Write_Pipe_Message(w, 42, 7, 9, payload, 5);
  Write_Pipe_Message(w, 0, 0, 0, nullptr, 0);
  std::vector<uint8_t> out(kPipeReadBuffer);
  int32_t seq = 0, address = 0;
  uint32_t port = 0;
  EXPECT_EQ(Read_Pipe_Message(r, &seq, &address, &port, out.data()), 5);
  EXPECT_EQ(seq, 42);
  EXPECT_EQ(address, 7);
  EXPECT_EQ(port, 9u);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 5), "hello");
  EXPECT_EQ(Read_Pipe_Message(r, &seq, &address, &port, out.data()), 0);
  pipe_close(&r);
  pipe_close(&w);
}

struct Raw_Case {
  const char* name;
  std::string bytes;
  int result;
};

TEST_F(Slots, ReaderRefusesBadLengthsAndCutRecords) {
  const Raw_Case cases[] = {
      {"length above the limit", std::string("\x9d\xf9", 2), -2},  // 63,901
      {"ends inside the record", std::string("\x0f\x00\x01\x02\x03", 5), -3},
      {"ends inside the length", std::string("\x0f", 1), -1},
      {"nothing at all", std::string(), -1},
  };
  for (const Raw_Case& c : cases) {
    int r = -1, w = -1;
    ASSERT_EQ(pipe_create(&r, &w, kPipeBufferBytes), 0);
    if (!c.bytes.empty()) pipe_write(w, c.bytes.data(), static_cast<int>(c.bytes.size()));
    pipe_close(&w);
    std::vector<uint8_t> out(kPipeReadBuffer);
    int32_t seq = 0, address = 0;
    uint32_t port = 0;
    EXPECT_EQ(Read_Pipe_Message(r, &seq, &address, &port, out.data()), c.result) << c.name;
    pipe_close(&r);
  }
}

TEST_F(Slots, LongPayloadIsCutToTheLimit) {
  int r = -1, w = -1;
  ASSERT_EQ(pipe_create(&r, &w, kPipeBufferBytes), 0);
  std::vector<uint8_t> big(70000, 'x');
  std::thread writer([&] { Write_Pipe_Message(w, 1, 2, 3, big.data(), static_cast<int>(big.size())); });
  std::vector<uint8_t> out(kPipeReadBuffer);
  int32_t seq = 0, address = 0;
  uint32_t port = 0;
  EXPECT_EQ(Read_Pipe_Message(r, &seq, &address, &port, out.data()), kPipePayloadMax);
  writer.join();
  pipe_close(&r);
  pipe_close(&w);
}

TEST_F(Slots, RequesterRingAndRelease) {
  ASSERT_EQ(Open_Slot_Pipe(2), 1);
  Set_Slot_Kind(2, kKindRadio);
  const uint8_t p[] = {'A', 'T', 0};
  // Four requesters before any answer: the fourth takes entry 0.
  for (int i = 1; i <= 4; ++i) ASSERT_EQ(Queue_Slot_Request(2, -1, 100 + i, 5, p, 3), 1);
  EXPECT_EQ(Is_Slot_Requester(2, 101, 5), 0);
  EXPECT_EQ(Is_Slot_Requester(2, 104, 5), 1);
  EXPECT_EQ(Is_Slot_Requester(2, 104, 0), 0);  // the port is compared too
  EXPECT_EQ(device_slots[2].pending, 4);

  // A requester without an entry still counts one answer less.
  Release_Slot_Requester(2, 101, 5);
  EXPECT_EQ(device_slots[2].pending, 3);
  // The connector's own keep-alive holds no count of a client.
  Release_Slot_Requester(2, 0, 0);
  EXPECT_EQ(device_slots[2].pending, 3);
  Release_Slot_Requester(2, 104, 5);
  EXPECT_EQ(Is_Slot_Requester(2, 104, 5), 0);
  EXPECT_EQ(device_slots[2].pending, 2);
}

TEST_F(Slots, ARequestRefusedForAFullPipeLeavesTheRingAsItWas) {
  ASSERT_EQ(Open_Slot_Pipe(2), 1);
  Set_Slot_Kind(2, kKindRadio);
  // Three clients wait, their requests unread and most of the pipe's room
  // taken; the ring has come round to the oldest one's entry.
  const std::vector<uint8_t> p(300, 'x');
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(Queue_Slot_Request(2, -1, 100 + i, 5, p.data(), 300), 1);
  // A fourth finds no room and is refused: the oldest client is still
  // waiting (so its second request would be refused as such), and the
  // fourth is not.
  EXPECT_EQ(Queue_Slot_Request(2, -1, 104, 5, p.data(), 300), 0);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(Is_Slot_Requester(2, 100 + i, 5), 1) << i;
  EXPECT_EQ(Is_Slot_Requester(2, 104, 5), 0);
  EXPECT_EQ(device_slots[2].pending, 3);
  EXPECT_EQ(device_slots[2].ring, 0);
  // Once the slot thread read a request, the fourth takes the next entry as
  // it would have.
  int32_t address = 0;
  std::vector<uint8_t> payload(kPipeReadBuffer);
  ASSERT_EQ(Read_Pipe_Message(device_slots[2].pipe_read, nullptr, &address, nullptr, payload.data()), 300);
  EXPECT_EQ(address, 101);
  Release_Slot_Requester(2, 101, 5);
  EXPECT_EQ(Queue_Slot_Request(2, -1, 104, 5, p.data(), 300), 1);
  EXPECT_EQ(Is_Slot_Requester(2, 104, 5), 1);
  EXPECT_EQ(Is_Slot_Requester(2, 102, 5), 1);
  EXPECT_EQ(device_slots[2].ring, 1);
}

TEST_F(Slots, RequestForAnEndedSlotIsRefusedAndLeavesNoTrace) {
  const uint8_t p[] = {'A', 'T', 0};
  EXPECT_EQ(Queue_Slot_Request(1, -1, 7, 7, p, 3), 0);  // no device
  ASSERT_EQ(Open_Slot_Pipe(1), 1);
  Set_Slot_Kind(1, kKindUsb);
  Close_Slot_Pipe(1);
  EXPECT_EQ(Queue_Slot_Request(1, -1, 7, 7, p, 3), 0);  // pipe gone
  EXPECT_EQ(device_slots[1].pending, 0);
  EXPECT_EQ(Is_Slot_Requester(1, 7, 7), 0);
}

TEST_F(Slots, WriterBlockedOnAFullPipeIsReleasedWhenTheSlotEnds) {
  ASSERT_EQ(Open_Slot_Pipe(3), 1);
  Set_Slot_Kind(3, kKindRadio);
  std::vector<uint8_t> big(kPipePayloadMax, 'y');
  std::atomic<int> results{0};
  // Nobody reads: these writers fill the pipe and then wait in the write.
  std::vector<std::thread> writers;
  for (int i = 0; i < 3; ++i) {
    writers.emplace_back([&, i] {
      results += Write_Slot_Pipe(3, -1, i + 1, 1, big.data(), static_cast<int>(big.size()));
    });
  }
  // Whether a writer is already waiting or not yet started, ending the slot
  // lets each one return: at most one whole record fits the pipe.
  Close_Slot_Pipe(3);
  for (std::thread& t : writers) t.join();
  EXPECT_LT(results.load(), 3);
  EXPECT_EQ(Write_Slot_Pipe(3, -1, 1, 1, big.data(), 10), 0);
}

TEST_F(Slots, ConcurrentWritersNeverInterleaveRecords) {
  ASSERT_EQ(Open_Slot_Pipe(4), 1);
  Set_Slot_Kind(4, kKindRadio);
  constexpr int kWriters = 4;
  constexpr int kRecords = 300;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      std::vector<uint8_t> payload(3000);
      for (int i = 0; i < kRecords; ++i) {
        const int n = 1 + (i * 37 + w * 101) % 2999;
        std::fill(payload.begin(), payload.begin() + n, static_cast<uint8_t>(w * 16 + i % 16));
        Write_Slot_Pipe(4, i, w, static_cast<uint16_t>(n), payload.data(), n);
      }
    });
  }
  std::vector<uint8_t> out(kPipeReadBuffer);
  int next[kWriters] = {};
  int bad = 0;
  for (int k = 0; k < kWriters * kRecords; ++k) {
    int32_t seq = 0, address = 0;
    uint32_t port = 0;
    const int n = Read_Pipe_Message(device_slots[4].pipe_read, &seq, &address, &port, out.data());
    ASSERT_GT(n, 0);
    ASSERT_TRUE(address >= 0 && address < kWriters);
    if (seq != next[address] || n != static_cast<int>(port)) ++bad;
    next[address] = seq + 1;
    const uint8_t want = static_cast<uint8_t>(address * 16 + seq % 16);
    for (int i = 0; i < n; ++i) bad += out[static_cast<size_t>(i)] != want;
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(bad, 0);
}

TEST_F(Slots, BalloonTextKeepsWhatFits) {
  std::string long_name(120, 'n');
  for (int i = 0; i < 6; ++i) Add_Balloon_Line(long_name.c_str());
  const std::string text = balloon_text;
  EXPECT_LE(text.size(), 508u);
  EXPECT_EQ(text.size() % (long_name.size() + 10), 0u);
  EXPECT_EQ(text.rfind("Attached " + long_name + "\n", 0), 0u);
}

// How requesters share a slot, on the settable clock standing for the
// device's time: a slot thread's next request (the session's loop) and the
// admission of client requests.
class Share : public Slots {
 protected:
  void SetUp() override {
    Slots::SetUp();
    clock_use_fake(5'000'000'000);
    ASSERT_EQ(Open_Slot_Pipe(2), 1);
    Set_Slot_Kind(2, kKindRadio);
  }
  void TearDown() override {
    clock_use_real();
    Slots::TearDown();
  }
  static int Queue(int32_t who, const std::string& payload) {
    return Queue_Slot_Request(2, -1, who, 9, reinterpret_cast<const uint8_t*>(payload.data()),
                              static_cast<int>(payload.size()));
  }
  // The slot thread's next request: its requester (it is then executed,
  // and released held_ms later, as the session does).
  static int32_t Execute_Next(int held_ms) {
    std::vector<uint8_t> buf(kPipeReadBuffer);
    int32_t who = 0;
    if (Next_Slot_Request(2, nullptr, &who, nullptr, buf.data()) <= 0) return -1;
    clock_advance_ms(held_ms);
    Release_Slot_Requester(2, who, 9);
    return who;
  }
  const std::string scan_ = "{SCAN 37 2000";
  const std::string data_ = std::string("\0\0\2\0\1\2\3\4\5\6\7", 11);
};

TEST_F(Share, ARequesterHoldsOnePlaceInTheQueue) {
  EXPECT_EQ(Queue(1, "ATI"), 1);
  EXPECT_EQ(Queue(1, "ATI"), 0) << "its second request while the first waits";
  EXPECT_EQ(Queue(2, "ATI"), 1);
  EXPECT_EQ(Execute_Next(1), 1);
  EXPECT_EQ(Queue(1, "ATI"), 1) << "answered: it may ask again";
  // However many requesters, the queue is bounded as a whole.
  const uint8_t kAti[] = {'A', 'T', 'I'};
  lock();
  int admitted = 0;
  for (int k = 0; k < kSlotQueueMax + 10; ++k) admitted += Slot_Share_Admit(3, 100 + k, 1, kAti, 3, microtime());
  unlock();
  EXPECT_EQ(admitted, kSlotQueueMax);
}

TEST_F(Share, DataExchangesGoBeforeTextRequestsThatHaveNotWaitedLong) {
  ASSERT_EQ(Queue(1, "ATI"), 1);
  ASSERT_EQ(Queue(2, "ATI"), 1);
  ASSERT_EQ(Queue(3, data_), 1);
  EXPECT_EQ(Execute_Next(1), 3);
  EXPECT_EQ(Execute_Next(1), 1);
  ASSERT_EQ(Queue(3, data_), 1);
  clock_advance_ms(static_cast<int64_t>(kTextWaitMaxUs / 1000));
  EXPECT_EQ(Execute_Next(1), 2) << "a text request that waited long enough goes first";
  EXPECT_EQ(Execute_Next(1), 3);
}

// A search that held the device 2 s: its requester rests 21.5 s, but only
// while another requester uses the slot.
TEST_F(Share, ALongHoldRestsItsRequesterOnlyWhileAnotherUsesTheSlot) {
  ASSERT_EQ(Queue(1, scan_), 1);
  ASSERT_EQ(Queue(2, data_), 1);
  ASSERT_EQ(Execute_Next(1), 2);
  ASSERT_EQ(Execute_Next(2000), 1);
  ASSERT_EQ(Queue(2, data_), 1);
  EXPECT_EQ(Execute_Next(2), 2);
  EXPECT_EQ(Queue(1, scan_), 0) << "another requester's exchange just ended";
  EXPECT_EQ(Slot_Share_Resting(2, 1, 9, microtime()), 1);
  EXPECT_EQ(Queue(1, data_), 1) << "a data exchange is short: no rest holds it";
  EXPECT_EQ(Execute_Next(2), 1);
  clock_advance_ms(static_cast<int64_t>(kActiveGapUs / 1000));
  EXPECT_EQ(Queue(1, scan_), 1) << "nobody else uses the slot: no rest";
  EXPECT_EQ(Execute_Next(2000), 1);

  // The other requester streams on: the searcher's next request waits out
  // ten times its hold and 1.5 s, and no longer.
  for (int t = 0; t < 21500; t += 50) {
    ASSERT_EQ(Queue(2, data_), 1) << t;
    EXPECT_EQ(Queue(1, scan_), 0) << t << " ms into the rest";
    EXPECT_EQ(Execute_Next(50), 2);
  }
  ASSERT_EQ(Queue(2, data_), 1);
  EXPECT_EQ(Queue(1, scan_), 1);
  // Short requests earn no rest.
  EXPECT_EQ(Execute_Next(2), 2);
  EXPECT_EQ(Execute_Next(2), 1);
  ASSERT_EQ(Queue(2, "ATI"), 1);
  EXPECT_EQ(Queue(3, "ATI"), 1);
  EXPECT_EQ(Execute_Next(50), 2);
  EXPECT_EQ(Queue(2, "ATI"), 1);
}

// A scan that found the glove and the "CONNECT" that follows it at once are
// one search; another scan after a scan is not.
TEST_F(Share, TheConnectRightAfterAScanCountsWithIt) {
  const std::string connect = "{MSET_RF 1\nCONNECT 44:ff:ee:00:00:10";
  ASSERT_EQ(Queue(1, scan_), 1);
  ASSERT_EQ(Queue(2, data_), 1);
  ASSERT_EQ(Execute_Next(1), 2);
  ASSERT_EQ(Execute_Next(2000), 1);
  ASSERT_EQ(Queue(2, data_), 1);  // the other streams on
  EXPECT_EQ(Queue(1, scan_), 0);
  clock_advance_ms(static_cast<int64_t>(kFollowUpUs / 1000) / 2);
  EXPECT_EQ(Queue(1, connect), 1);
  EXPECT_EQ(Execute_Next(1), 2);
  EXPECT_EQ(Execute_Next(500), 1);
  ASSERT_EQ(Queue(2, data_), 1);
  EXPECT_EQ(Queue(1, connect), 0) << "the search after it waits out the rest";
  EXPECT_EQ(Execute_Next(1), 2);
}

}  // namespace
