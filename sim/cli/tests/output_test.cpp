#include "sim/cli/output.h"
#include "sim/cli/output_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "sim/cli/values.h"

namespace quenza::sim {
namespace {

TEST(Timestamps, FixedWidthMicroseconds) {
  EXPECT_EQ(timestampPrefix(0.123456), "[   0.123456] ");
  EXPECT_EQ(timestampPrefix(0.0), "[   0.000000] ");
  EXPECT_EQ(timestampPrefix(1234.5), "[1234.500000] ");
}

TEST(Timestamps, EachLineCarriesTheTimeOfItsFirstByte) {
  LineStamper stamper{};
  std::string out;
  const std::string text = "AB\r\nC\rD\n\nE";
  for (std::size_t i = 0; i < text.size(); ++i)
    out += stamper.feed(text[i], 0.5 + static_cast<double>(i) * 0.001);
  EXPECT_EQ(out,
            "[   0.500000] AB\r\n"
            "[   0.504000] C\rD\n"
            "[   0.508000] \n"
            "[   0.509000] E");
}

using Verdict = TextWatcher::Verdict;

Verdict feed(TextWatcher& w, const std::string& bytes) {
  Verdict v = Verdict::Pending;
  for (char c : bytes) {
    v = w.feed(c);
    if (v != Verdict::Pending) break;
  }
  return v;
}

TEST(Watcher, ExpectedOnceEveryTextHasAppeared) {
  TextWatcher w({"Distancia2=150.00\r\n", "INICIANDO\r\n"}, {});
  EXPECT_TRUE(w.waiting());
  EXPECT_EQ(feed(w, "INICIANDO\r\nDistancia1=25.00\r\n"), Verdict::Pending);
  EXPECT_EQ(feed(w, "Distancia2=150.0"), Verdict::Pending);
  EXPECT_EQ(feed(w, "0\r\n"), Verdict::Expected);
  EXPECT_EQ(w.decidedBy(), "Distancia2=150.00\r\n");
  EXPECT_FALSE(w.waiting());
}

TEST(Watcher, TextsSpanningManyBytesAndRepeatsAreFound) {
  // The tail must slide: the match starts after a false start that shares its prefix.
  TextWatcher w({"aab"}, {});
  EXPECT_EQ(feed(w, "aaaab"), Verdict::Expected);
}

TEST(Watcher, FailWinsAndNeedsNoExpectation) {
  TextWatcher both({"=0.00"}, {"Distancia1=0.00"});
  EXPECT_EQ(feed(both, "Distancia1=0.00\r\n"), Verdict::Failed);
  EXPECT_EQ(both.decidedBy(), "Distancia1=0.00");

  TextWatcher fail_only({}, {"0.00"});
  EXPECT_FALSE(fail_only.waiting());
  EXPECT_EQ(feed(fail_only, "INICIANDO\r\nDistancia1=25.00\r\n"), Verdict::Pending);
  EXPECT_EQ(feed(fail_only, "Distancia2=0.00"), Verdict::Failed);
}

TEST(Watcher, BinaryBytesMatchLikeAnyOther) {
  TextWatcher w({std::string("\0\xff", 2)}, {});
  EXPECT_EQ(feed(w, std::string("x\0\xff", 3)), Verdict::Expected);
}

// stdio keeps only that a buffered write failed: the file keeps why, and says it once the
// buffer reaches the file, however many writes came after the first that failed.
TEST(OutputFile, KeepsTheCauseOfTheFirstWriteThatFailed) {
  OutputFile full("--trace-io", "/dev/full");
  for (int i = 0; i < 1000; ++i)
    std::fputs("0.000002125,34,0x08005300,HAL_Init,W\n", full.stream());
  EXPECT_EQ(full.error(), "--trace-io: cannot write /dev/full: No space left on device");
  full.close();
  EXPECT_EQ(full.error(), "--trace-io: cannot write /dev/full: No space left on device");

  // What fits in the buffer fails only when handed on, at the close.
  OutputFile late("--plot", "/dev/full");
  std::fputs("<svg/>\n", late.stream());
  EXPECT_EQ(late.error(), "");
  late.close();
  EXPECT_EQ(late.error(), "--plot: cannot write /dev/full: No space left on device");

  const std::string path = testing::TempDir() + "output-file-test.txt";
  {
    OutputFile good("--plot", path);
    std::fputs("whole\n", good.stream());
    good.close();
    EXPECT_EQ(good.error(), "");
  }
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "whole\n");
  std::remove(path.c_str());

  try {
    OutputFile nowhere("--plot", "/nonexistent/run.svg");
    ADD_FAILURE() << "opened";
  } catch (const UsageError& e) {
    EXPECT_EQ(std::string(e.what()),
              "--plot: cannot write /nonexistent/run.svg: No such file or directory");
  }
}

}  // namespace
}  // namespace quenza::sim
