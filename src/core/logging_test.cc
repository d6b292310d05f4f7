// The host's logging, seen from outside: a probe program logs through the real
// loggers, FFmpeg's av_log and the display-device logger, and the tests read
// its log file, standard output and standard error.

#include "src/core/logging.h"

#include "src/testing/log_capture.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vt::test::child_process_t;
using vt::test::temp_dir_t;
using lines_t = std::vector<std::string>;

struct probe_result_t {
  vt::test::exit_t exit;
  std::string out, err;
};

// Runs the probe with one argument per step; the steps take effect in the order given. A probe
// still running after 60 seconds fails the test without ending it, so the caller still gets the
// output collected so far.
probe_result_t run_probe(const std::vector<std::string> &steps) {
  std::vector<std::string> argv {vt::test::built_program("src/testing/vt_log_probe")};
  argv.insert(argv.end(), steps.begin(), steps.end());
  child_process_t probe(argv);
  auto exit = probe.wait(60s);
  EXPECT_TRUE(exit) << "the probe did not end";
  // The braces evaluate left to right, so the exit status is settled before the output is fetched.
  // value_or() evaluates stop() even when wait() returned a status; stop()'s result is used only
  // after a timeout.
  return {exit.value_or(probe.stop()), probe.out(), probe.err()};
}

// Builds the probe's init argument: level 2 and a path P give "init=2:P".
std::string init_step(int min_level, const std::filesystem::path &log) {
  return "init=" + std::to_string(min_level) + ":" + log.string();
}

// Group 1 is the stamp without its milliseconds, group 2 everything after the stamp, label
// included, such as "Info: two".
const std::regex stamped_line(R"(\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.\d{3}\]: (.*))");

// A final newline adds no entry, but an empty line in the middle does: "a\n\nb\n" gives "a", ""
// and "b". A newline written twice therefore shows up as an extra line.
lines_t split_lines(const std::string &text) {
  lines_t lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Each line without its time stamp; a line of any other shape fails the test.
// `stamps` receives the stamps' whole-second parts.
lines_t bodies(const std::string &text, std::vector<std::string> *stamps = nullptr) {
  lines_t result;
  for (const auto &line : split_lines(text)) {
    std::smatch match;
    if (!std::regex_match(line, match, stamped_line)) {
      // A non-fatal failure, because the fatal assertions need a function returning void. The bad
      // line is left out and the rest are still compared.
      ADD_FAILURE() << "not a log line: [" << line << "]";
      continue;
    }
    if (stamps) {
      stamps->push_back(match[1]);
    }
    result.push_back(match[2]);
  }
  return result;
}

std::time_t local_stamp_to_time(const std::string &stamp) {
  std::tm local {};
  EXPECT_TRUE(strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &local)) << stamp;
  // strptime() does not settle daylight saving time, and the zero from the initialiser would mean
  // standard time. With -1, mktime() works it out for that date; otherwise summer stamps could be
  // an hour off.
  local.tm_isdst = -1;
  return std::mktime(&local);
}

// The expected bodies for a run of levels: labelled(3, 5, "m") gives "Warning: m3", "Error: m4"
// and "Fatal: m5". A first level above the last gives an empty list, which the test of minimum
// level 6 relies on.
lines_t labelled(int first_level, int last_level, const std::string &prefix) {
  static const lines_t labels {"Verbose: ", "Debug: ", "Info: ", "Warning: ", "Error: ", "Fatal: "};
  lines_t lines;
  for (int level = first_level; level <= last_level; ++level) {
    lines.push_back(labels[level] + prefix + std::to_string(level));
  }
  return lines;
}

TEST(LoggingProbe, EveryLevelHasItsLabelOnConsoleAndFileStampedNow) {
  temp_dir_t dir;
  std::vector<std::string> steps {init_step(0, dir / "host.log")};
  for (int level = 0; level <= 5; ++level) {
    steps.push_back("log=" + std::to_string(level) + ":message " + std::to_string(level));
  }
  // The times on both sides of the run enclose every stamp the probe can make.
  const std::time_t before = std::time(nullptr);
  const auto run = run_probe(steps);
  const std::time_t after = std::time(nullptr);

  ASSERT_EQ(run.exit.code, 0) << run.err;
  std::vector<std::string> stamps;
  const auto file = dir.read("host.log");
  EXPECT_EQ(bodies(file, &stamps), labelled(0, 5, "message "));
  // The raw texts can be compared, stamps included, because a record is formatted once and the
  // same string goes to the console and to the file.
  EXPECT_EQ(run.out, file);
  EXPECT_EQ(run.err, "");
  for (const auto &stamp : stamps) {
    const auto when = local_stamp_to_time(stamp);
    // One second of slack on each side allows for the stamps being cut to whole seconds and for
    // small differences between clock sources.
    EXPECT_GE(when, before - 1) << stamp;
    EXPECT_LE(when, after + 1) << stamp;
  }
}

TEST(LoggingProbe, MinimumLevelDropsLowerSeverities) {
  // Level 6 lies above every severity, so the last round expects both outputs to be empty.
  for (int min_level = 0; min_level <= 6; ++min_level) {
    SCOPED_TRACE("min level " + std::to_string(min_level));
    temp_dir_t dir;
    std::vector<std::string> steps {init_step(min_level, dir / "host.log")};
    for (int level = 0; level <= 5; ++level) {
      steps.push_back("log=" + std::to_string(level) + ":m" + std::to_string(level));
    }
    // A message from the display-device library must obey the same minimum: it appears in rounds 0
    // to 5 and is missing in round 6.
    steps.push_back("dd=5:library fatal");
    const auto run = run_probe(steps);

    ASSERT_EQ(run.exit.code, 0) << run.err;
    auto expected = labelled(min_level, 5, "m");
    if (min_level <= 5) {
      expected.push_back("Fatal: library fatal");
    }
    EXPECT_EQ(bodies(dir.read("host.log")), expected);
    EXPECT_EQ(bodies(run.out), expected);
  }
}

TEST(LoggingProbe, FfmpegLevelsMapToHostLoggersAtMinimumLevelZero) {
  temp_dir_t dir;
  // Level 0 sets FFmpeg's own level to AV_LOG_DEBUG, which is 48. The callback maps by upper
  // bounds, so 8 and 16 both go to error, while 56 exceeds 48 and is refused. Seven steps
  // therefore give six lines.
  const auto run = run_probe({init_step(0, dir / "host.log"),
                              "av=8:panic\n",
                              "av=16:error\n",
                              "av=24:warning\n",
                              "av=32:info\n",
                              "av=40:verbose\n",
                              "av=48:debug\n",
                              "av=56:trace\n"});
  ASSERT_EQ(run.exit.code, 0) << run.err;
  const lines_t expected {"Error: panic",   "Error: error",    "Warning: warning",
                          "Info: info",     "Debug: verbose",  "Verbose: debug"};
  EXPECT_EQ(bodies(dir.read("host.log")), expected);
}

TEST(LoggingProbe, FfmpegIsQuietAboveMinimumLevelZero) {
  temp_dir_t dir;
  // From minimum level 1 on, FFmpeg is set to AV_LOG_QUIET, which is below every message level, so
  // even its errors are refused. The host's own error shows that the sink itself is working.
  const auto run = run_probe({init_step(1, dir / "host.log"), "av=16:ffmpeg error\n", "log=4:host error"});
  ASSERT_EQ(run.exit.code, 0) << run.err;
  EXPECT_EQ(bodies(dir.read("host.log")), lines_t {"Error: host error"});
}

TEST(LoggingProbe, FfmpegLineIsCutTo1023Characters) {
  temp_dir_t dir;
  // The callback formats into 1024 bytes, the last of which holds the terminator, so 1023 of the
  // 5000 characters remain. The cut line has no newline of its own; "next" starts a fresh line
  // only because the sink adds the missing one.
  const auto run = run_probe({init_step(0, dir / "host.log"), "avfill=32:5000", "av=32:next\n"});
  ASSERT_EQ(run.exit.code, 0) << run.err;
  EXPECT_EQ(bodies(dir.read("host.log")), (lines_t {"Info: " + std::string(1023, 'x'), "Info: next"}));
}

TEST(LoggingProbe, FfmpegContinuationOfAnUnterminatedLineHasNoPrefix) {
  temp_dir_t dir;
  // FFmpeg's prefix flag carries over from call to call. "first " leaves its line open and clears
  // the flag, so "second" gets no prefix; the newline after "second" sets it again for "third".
  // Each call is still a record of its own, hence three stamped lines.
  const auto run = run_probe(
    {init_step(0, dir / "host.log"), "avctx=32:first ", "avctx=32:second\n", "avctx=32:third\n"});
  ASSERT_EQ(run.exit.code, 0) << run.err;
  const auto lines = bodies(dir.read("host.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(Info: \[probe @ 0x[0-9a-f]+\] first )"))) << lines[0];
  EXPECT_EQ(lines[1], "Info: second");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(Info: \[probe @ 0x[0-9a-f]+\] third)"))) << lines[2];
}

TEST(LoggingProbe, MessageEndingInNewlineMakesOneLine) {
  temp_dir_t dir;
  const auto run = run_probe({init_step(2, dir / "host.log"), "log=2:one\n", "log=2:two"});
  ASSERT_EQ(run.exit.code, 0) << run.err;
  const auto file = dir.read("host.log");
  // The raw count would be 3 if the sink added a newline to a message that already ends in one.
  EXPECT_EQ(split_lines(file).size(), 2u) << file;
  EXPECT_EQ(bodies(file), (lines_t {"Info: one", "Info: two"}));
}

TEST(LoggingProbe, SecondRunTruncatesTheLogFile) {
  temp_dir_t dir;
  // The first message is the longer one, so a file overwritten from the start without truncation
  // would keep part of its tail.
  ASSERT_EQ(run_probe({init_step(2, dir / "host.log"), "log=2:first run, a longer line"}).exit.code, 0);
  ASSERT_EQ(run_probe({init_step(2, dir / "host.log"), "log=2:second run"}).exit.code, 0);
  EXPECT_EQ(bodies(dir.read("host.log")), lines_t {"Info: second run"});
}

// The probe's second init also drops the first init's handle, which must leave
// the newer sink alone.
TEST(LoggingProbe, InitAgainWritesQueuedRecordsBeforeReplacingTheSink) {
  temp_dir_t dir;
  std::vector<std::string> steps {init_step(2, dir / "a.log")};
  // With this many records some are likely to be still queued when the second init runs. It calls
  // deinit() first, which takes the old sink out and flushes it before the new file is opened.
  for (int i = 0; i < 200; ++i) {
    steps.push_back("log=2:a" + std::to_string(i));
  }
  steps.push_back(init_step(2, dir / "b.log"));
  steps.push_back("log=2:b");
  const auto run = run_probe(steps);
  ASSERT_EQ(run.exit.code, 0) << run.err;

  const auto a = bodies(dir.read("a.log"));
  // The count and the last entry together show that the end of the queue was not lost in the
  // change of sinks.
  ASSERT_EQ(a.size(), 200u);
  EXPECT_EQ(a.back(), "Info: a199");
  EXPECT_EQ(bodies(dir.read("b.log")), lines_t {"Info: b"});
}

TEST(LoggingProbe, RecordsOutsideInitAndDeinitGoToStderrFromWarningUp) {
  temp_dir_t dir;
  // Outside init and deinit the fallback sink accepts severity 3 and up, so the debug and info
  // messages vanish there. While the main sink is installed the fallback is removed, so "while
  // running" stays off stderr, and the early warnings are not repeated in the log file.
  const auto run = run_probe({"log=1:early debug", "log=2:early info", "log=3:early warning",
                              "log=5:Failed to apply config: early fatal", init_step(2, dir / "host.log"),
                              "log=2:while running", "deinit", "log=2:late info", "log=4:late error"});
  ASSERT_EQ(run.exit.code, 0) << run.err;
  EXPECT_EQ(bodies(run.err),
            (lines_t {"Warning: early warning", "Fatal: Failed to apply config: early fatal", "Error: late error"}));
  EXPECT_EQ(bodies(run.out), lines_t {"Info: while running"});
  EXPECT_EQ(bodies(dir.read("host.log")), lines_t {"Info: while running"});
}

TEST(LoggingProbe, UnopenableLogFileKeepsConsoleAndSaysWhyOnStderr) {
  temp_dir_t dir;
  // One path lies in a directory that does not exist and the other is itself a directory, so
  // opening fails for two different reasons and the message has to carry the system's own text.
  const struct {
    std::filesystem::path log;
    std::string reason;
  } cases[] {
    {dir / "missing/host.log", "No such file or directory"},
    {dir.path(), "Is a directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.log);
    const auto run = run_probe({init_step(2, c.log), "log=2:still logging"});
    ASSERT_EQ(run.exit.code, 0) << run.err;
    EXPECT_EQ(bodies(run.out), lines_t {"Info: still logging"});
    // Split without bodies(), since this line is written straight to std::cerr and has no stamp.
    const auto err = split_lines(run.err);
    ASSERT_EQ(err.size(), 1u) << run.err;
    EXPECT_NE(err[0].find(c.log.string()), std::string::npos) << err[0];
    EXPECT_NE(err[0].find(c.reason), std::string::npos) << err[0];
  }
  // Opening the log must not create a missing parent directory.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// A console whose reader went away is dropped, said once in the log file,
// and logging to the file goes on.
TEST(LoggingProbe, AConsoleThatCannotBeWrittenIsDroppedWithOneLineInTheFile) {
  temp_dir_t dir;
  // The flush makes sure that "before" has reached the console before its reader goes away;
  // without it the line could be caught by the closing.
  const auto run = run_probe({init_step(2, dir / "host.log"), "log=2:before", "flush", "closeout", "log=2:lost",
                              "log=3:still here", "log=2:and here"});
  ASSERT_EQ(run.exit.code, 0) << run.err;
  EXPECT_EQ(bodies(run.out), lines_t {"Info: before"});
  // The note stands before "lost", the line whose console write failed. The feeding thread waits
  // for the console's writer before it writes the same line to the file, and the writer puts its
  // note there before it reports the failure.
  EXPECT_EQ(bodies(dir.read("host.log")),
            (lines_t {"Info: before", "Warning: Console log output failed (Broken pipe); logging to the log file only",
                      "Info: lost", "Warning: still here", "Info: and here"}));
}

// A console whose reader stops reading holds back neither the log file nor
// the host's memory: the console's lines queue up to a bound, the rest are
// dropped and counted, the file says so once and keeps every line, and the
// console, read again, says how many it missed.
TEST(LoggingProbe, AConsoleNobodyReadsDropsLinesAndCountsThemWhileTheFileKeepsAll) {
  temp_dir_t dir;
  constexpr int total = 20000;  // 4 MB: far past the pipe and the console's bound
  const std::string text(180, 'x');
  // The flush in the middle returns although nobody reads, because its wait for the console is
  // bounded. "after" is logged once the console is being read again.
  const auto run = run_probe({init_step(2, dir / "host.log"), "log=2:before", "stallout",
                              "many=" + std::to_string(total) + ":" + text, "flush", "drainout", "log=2:after"});
  ASSERT_EQ(run.exit.code, 0) << run.err;

  const auto file = bodies(dir.read("host.log"));
  const std::string note = "Warning: Console log output is not being read: lines are dropped from the console while "
                           "it is behind; the log file keeps every line";
  EXPECT_EQ(std::count(file.begin(), file.end(), note), 1);
  lines_t file_lines;
  std::copy_if(file.begin(), file.end(), std::back_inserter(file_lines), [&](const auto &line) { return line != note; });
  // The two extra lines are "before" and "after"; the note about dropping has been filtered out.
  ASSERT_EQ(file_lines.size(), std::size_t(total + 2));
  EXPECT_EQ(file_lines.front(), "Info: before");
  // Index 0 is "before" and the numbered lines count from 1, so line n sits at index n and the
  // last one at index total.
  EXPECT_EQ(file_lines[total], "Info: " + text + " " + std::to_string(total));
  EXPECT_EQ(file_lines.back(), "Info: after");

  // The console: a first part in order, the count of what it missed, then on as before.
  const auto console = bodies(run.out);
  ASSERT_GE(console.size(), 4u) << run.out.substr(0, 2000);
  EXPECT_EQ(console.front(), "Info: before");
  EXPECT_EQ(console.back(), "Info: after");
  const auto &missed = console[console.size() - 2];
  const std::regex count_line(R"(Warning: (\d+) log lines were dropped from the console while it was not read; the log file has them all)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(missed, match, count_line)) << missed;
  // Three entries are not numbered lines: "before", the count and "after". A console of 5003 lines
  // would have kept 5000.
  const std::size_t kept = console.size() - 3;
  // Each numbered line was either printed or counted as dropped; with 5000 kept, the count must
  // say 15000.
  EXPECT_EQ(kept + std::stoul(match[1]), std::size_t(total));
  // Counted at 200 bytes a line, this allows at most 10485 kept lines, well short of 20000. The
  // limit is twice the queue's 1 MiB, which leaves room for what the pipe and the writer already
  // hold.
  EXPECT_LT(kept * (text.size() + 20), std::size_t(2 * 1024 * 1024)) << "the console's queue is bounded";
  // The kept lines run from 1 without a gap, so what was dropped is the tail. ASSERT stops at the
  // first mismatch instead of reporting thousands.
  for (std::size_t n = 1; n <= kept; ++n) {
    ASSERT_EQ(console[n], "Info: " + text + " " + std::to_string(n));
  }
}

// The log names users, clients and paths: new or left by an older run with
// wider permissions, the file is its owner's only.
TEST(LoggingProbe, TheLogFileIsReadableByItsOwnerOnly) {
  temp_dir_t dir;
  const auto old_log = dir.write("old.log", "older run\n");
  // The mode is set explicitly so that the starting point does not depend on the umask. Opening an
  // existing file leaves its mode alone, so this case passes only if the logger narrows it.
  ASSERT_EQ(chmod(old_log.c_str(), 0644), 0);
  for (const auto &log : {dir / "new.log", old_log}) {
    ASSERT_EQ(run_probe({init_step(2, log), "log=2:x"}).exit.code, 0);
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    // The mask removes the file type and keeps the permission bits together with setuid, setgid
    // and sticky, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << log;
  }
}

TEST(LoggingProbe, DisplayDeviceMessagesReachTheLoggerOfTheSameNumber) {
  temp_dir_t dir;
  // Minimum level 0 filters nothing, so a message that went to the wrong logger would show the
  // wrong label.
  std::vector<std::string> steps {init_step(0, dir / "host.log")};
  for (int level = 0; level <= 5; ++level) {
    steps.push_back("dd=" + std::to_string(level) + ":dd " + std::to_string(level));
  }
  const auto run = run_probe(steps);
  ASSERT_EQ(run.exit.code, 0) << run.err;
  EXPECT_EQ(bodies(dir.read("host.log")), labelled(0, 5, "dd "));
}

TEST(LoggingHelp, UsageTextIsExact) {
  // Runs without an init step: the usage text goes straight to standard output, with no stamp or
  // label.
  const auto run = run_probe({"help"});
  ASSERT_EQ(run.exit.code, 0) << run.err;
  EXPECT_EQ(run.out,
            "Usage: vantorel [options] [/path/to/configuration_file] [--cmd]\n"
            "    Any configurable option can be overwritten with: \"name=value\"\n"
            "\n"
            "    Note: The configuration will be created if it doesn't exist.\n"
            "\n"
            "    --help                    | print help\n"
            "    --creds username password | set user credentials for the Web manager\n"
            "    --version                 | print the version of vantorel\n"
            "\n"
            "    flags\n"
            "        -0 | Read PIN from stdin\n"
            "        -1 | Do not load previously saved state and do retain any state after shutdown\n"
            "           | Effectively starting as if for the first time without overwriting any pairings with your "
            "devices\n"
            "        -2 | Force replacement of headers in video stream\n"
            "        -p | Enable/Disable UPnP\n"
            "\n");
}

TEST(LoggingHelp, NullNameWritesNothingAndFailsStdout) {
  // A null name sets badbit on std::cout, and the bit stays set, so the valid "help" step that
  // follows prints nothing either. The probe reports the stream's state on stderr.
  const auto run = run_probe({"help-null", "help"});
  ASSERT_EQ(run.exit.code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "stdout bad: 1\n");
}

// Counts how often the message text was composed.
struct composed_t {
  // A pointer, because the object is streamed as const while the counter it points to must still
  // change.
  int *count;
  friend std::ostream &operator<<(std::ostream &out, const composed_t &c) {
    ++*c.count;
    return out << "composed";
  }
};

TEST(LoggingFilter, RecordBelowEverySinkIsRefusedBeforeItsTextIsComposed) {
  // No init() in this process: only the stderr fallback (warning and up) is installed.
  int count = 0;
  // The gate stands at 3 here, so open_record() returns an empty record for severity 2, and
  // BOOST_LOG then skips the streamed expression altogether.
  BOOST_LOG(logging::info) << composed_t {&count};
  EXPECT_EQ(count, 0);
  {
    // While it lives, the capture takes records down to severity 0, so the same expression is now
    // evaluated, exactly once.
    vt::test::log_capture_t capture;
    BOOST_LOG(logging::verbose) << composed_t {&count};
    EXPECT_EQ(count, 1);
    EXPECT_EQ(capture.entries(), (std::vector<vt::test::log_entry_t> {{0, "composed"}}));
  }
  // With the capture gone, severity 1 is refused again and the count stays at 1.
  BOOST_LOG(logging::debug) << composed_t {&count};
  EXPECT_EQ(count, 1);
}

TEST(LoggingText, BracketFramesTheText) {
  // Brackets already in the text are neither escaped nor merged, and empty text still gets its
  // frame.
  const struct {
    std::string_view text;
    std::string framed;
  } cases[] {{"", "[]"}, {"h264_nvenc", "[h264_nvenc]"}, {"[x]", "[[x]]"}, {"a b", "[a b]"}};
  for (const auto &c : cases) {
    EXPECT_EQ(logging::bracket(c.text), c.framed);
  }
}

TEST(LoggingText, LoggerForMapsSeverityNumbers) {
  const logging::logger_t *expected[] {&logging::verbose, &logging::debug, &logging::info,
                                       &logging::warning, &logging::error,  &logging::fatal};
  for (int severity = 0; severity <= 5; ++severity) {
    // Compares addresses: the result must be the global logger itself, not a copy with the same
    // severity.
    EXPECT_EQ(logging::logger_for(severity), expected[severity]);
  }
  // The numbers just outside 0 to 5 give null, so a caller must check before logging through the
  // result.
  EXPECT_EQ(logging::logger_for(-1), nullptr);
  EXPECT_EQ(logging::logger_for(6), nullptr);
}

} // namespace
