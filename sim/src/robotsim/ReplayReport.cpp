/*
 * Compares the commands a client sent with the recorded ones and puts the result into words.
 * compareCommands walks both lists from the front, guided by a table of longest common
 * subsequences, and passes each step to matched, missing or extra. These share one report: they
 * raise its counters, collect the first few differences and fix the text of the first one. toJson
 * and summary then present the same report for the log and for a person.
 */
#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "robotsim/Replay.h"

namespace robotsim {
namespace {

using std::chrono::microseconds;

constexpr std::size_t kDifferencesShown = 5;
// Above this many cells the comparison goes position by position instead.
constexpr std::size_t kMaxDiffCells = 4'000'000;
// A client on a loaded machine is late by tens of milliseconds; a program that waits
// another second is not.
constexpr microseconds kTimingSlack{200'000};

std::string secondsText(microseconds t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f s", static_cast<double>(t.count()) / 1e6);
  return buf;
}

}  // namespace

ReplayReport compareCommands(const std::vector<ClientCommand>& expected,
                             const std::vector<ClientCommand>& received) {
  ReplayReport r;
  const std::size_t n = expected.size(), m = received.size();
  const auto note = [&r](std::string text) {
    // The list stops at the cap while the counters go on.
    if (r.differences.size() < kDifferencesShown) r.differences.push_back(std::move(text));
  };
  const auto first = [&r](std::string text) {
    if (r.firstDifference.empty()) r.firstDifference = std::move(text);
  };
  // The first step off the recording, with what was recorded there: a changed argument
  // (the same command number), another command, one too many or one missing.
  const auto differ = [&](std::size_t i, std::size_t j) {
    if (!r.firstDifference.empty()) return;
    // Past the client's last command the time of that command is used, or 0 if it sent none.
    const microseconds t = j < m ? received[j].at : m > 0 ? received[m - 1].at : microseconds(0);
    std::string text = "at " + secondsText(t) + ", command #" + std::to_string(j + 1) + ": ";
    if (i < n && j < m) {
      // The first body byte is the command number, so ENABLE 0 in place of ENABLE 1 reads as a
      // changed argument.
      const bool sameCommand = !expected[i].body.empty() && !received[j].body.empty() &&
                               expected[i].body[0] == received[j].body[0];
      text += (sameCommand ? "argument: " : "command: ") + received[j].label + ", recorded " +
              expected[i].label;
    } else if (j < m) {
      text += "command: " + received[j].label + ", recorded none (the recording ends)";
    } else {
      text += "none (the client ended), recorded " + expected[i].label;
    }
    first(std::move(text));
  };
  const auto missing = [&](std::size_t i, std::size_t j) {
    ++r.missing;
    differ(i, j);
    note("missing #" + std::to_string(i + 1) + " " + expected[i].label);
  };
  const auto extra = [&](std::size_t i, std::size_t j) {
    ++r.extra;
    differ(i, j);
    note("extra #" + std::to_string(j + 1) + " " + received[j].label);
  };
  std::optional<std::pair<std::size_t, std::size_t>> previous;  // the last matched pair
  const auto matched = [&](std::size_t i, std::size_t j) {
    ++r.matched;
    if (previous) {
      const microseconds want = expected[i].at - expected[previous->first].at;
      const microseconds got = received[j].at - received[previous->second].at;
      // Gaps are measured from the previous match, so a single delay does not carry over to all
      // later commands. A recorded gap of 2 s allows 0.4 s either way, one of 0.5 s the 0.2 s
      // floor.
      if (std::chrono::abs(got - want) > std::max(kTimingSlack, std::chrono::abs(want) / 5)) {
        ++r.timing;
        first("at " + secondsText(received[j].at) + ", command #" + std::to_string(j + 1) +
              ": timing: " + received[j].label + " " + secondsText(got) + " after #" +
              std::to_string(previous->second + 1) + " " + received[previous->second].label +
              ", recorded " + secondsText(want));
      }
    }
    previous = {i, j};
  };
  if ((n + 1) * (m + 1) > kMaxDiffCells) {
    // A position with two different commands counts as one missing and one extra, so here a single
    // dropped command can shift all that follow.
    for (std::size_t k = 0; k < std::max(n, m); ++k) {
      if (k < n && k < m && expected[k] == received[k]) {
        matched(k, k);
        continue;
      }
      if (k < n) missing(k, k);
      if (k < m) extra(k, k);
    }
    return r;
  }
  // lcs[i][j]: the longest common subsequence of expected[i..] and received[j..].
  std::vector<std::uint32_t> lcs((n + 1) * (m + 1), 0);
  const auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& {
    return lcs[i * (m + 1) + j];
  };
  // Row n and column m stay 0 for the empty ends, and filling from the back has the three
  // neighbours ready for each cell.
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      at(i, j) =
          expected[i] == received[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::size_t i = 0, j = 0;
  // With A B C recorded and A C received, A matches; then at(2, 1) = 1 is not below at(1, 2) = 0,
  // so B is missing, and C matches. On a tie the missing command comes first. The test for j == m
  // must stay ahead of the table lookup, as at(i, m + 1) would read from the next row.
  while (i < n || j < m) {
    if (i < n && j < m && expected[i] == received[j]) {
      matched(i++, j++);
    } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
      missing(i, j);
      ++i;
    } else {
      extra(i, j);
      ++j;
    }
  }
  return r;
}

Record ReplayReport::toJson() const {
  return {{"event", "replay"},
          {"matched", matched},
          {"missing", missing},
          {"extra", extra},
          {"pulses_recorded", pulsesRecorded},
          {"pulses_received", pulsesReceived},
          {"differences", differences},
          {"timing", timing},
          {"first_difference", firstDifference}};
}

std::string ReplayReport::summary() const {
  std::string s = std::to_string(matched) + " commands as recorded, " + std::to_string(missing) +
                  " missing, " + std::to_string(extra) + " extra (PULSE " +
                  std::to_string(pulsesReceived) + " received, " + std::to_string(pulsesRecorded) +
                  " recorded)";
  if (timing > 0) s += ", " + std::to_string(timing) + " at another time";
  if (!differences.empty()) {
    s += "; first differences:";
    for (const std::string& d : differences) s += " " + d + ";";
    // Drops the semicolon after the last difference.
    s.pop_back();
  }
  if (!firstDifference.empty()) s += "; first differs " + firstDifference;
  return s;
}

}  // namespace robotsim
